/*
 * Turns the three logging options into one LaunchLogging choice, refusing combinations that
 * contradict each other.
 */
#include "core/launch_logging.hpp"

namespace tarnwick::core {

Result<LaunchLogging> check_logging_options(const std::optional<std::string>& log_group,
                                            const std::optional<std::string>& log_stream,
                                            bool disable_logging) {
  // A stream with disable_logging set skips this refusal and is refused by the next check instead.
  if (log_stream && !log_group && !disable_logging) {
    return fail(Error::invalid_arg("log_stream names a stream inside log_group; pass log_group too"));
  }
  if (disable_logging && (log_group || log_stream)) {
    return fail(Error::invalid_arg("disabling logging cannot be combined with log_group or log_stream"));
  }
  // A group takes precedence over the default; log_stream may be absent.
  if (log_group) return LaunchLogging(LoggingCloudWatch{*log_group, log_stream});
  if (disable_logging) return LaunchLogging(LoggingDisabled{});
  return LaunchLogging(LoggingDefault{});
}

}  // namespace tarnwick::core
