// A launch's logging choice and the check of the options that make it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"

namespace tarnwick::core {

// Send no logging member: the service's default applies.
struct LoggingDefault {
  friend bool operator==(LoggingDefault, LoggingDefault) = default;
};
struct LoggingDisabled {
  friend bool operator==(LoggingDisabled, LoggingDisabled) = default;
};
struct LoggingCloudWatch {
  std::string log_group;
  std::optional<std::string> log_stream;
  friend bool operator==(const LoggingCloudWatch&, const LoggingCloudWatch&) = default;
};

using LaunchLogging = std::variant<LoggingDefault, LoggingDisabled, LoggingCloudWatch>;

// The logging choice of log_group, log_stream and disable_logging, or the refusal of an
// impossible combination.
Result<LaunchLogging> check_logging_options(const std::optional<std::string>& log_group,
                                            const std::optional<std::string>& log_stream,
                                            bool disable_logging);

}  // namespace tarnwick::core
