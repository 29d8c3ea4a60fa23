// The shapes that more than one control-plane request body shares, and the error of a body
// that cannot be written. Which members a request carries is its builder's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json/writer.hpp"

namespace tarnwick::app {

using core::json::JsonMapWriter;

// The logging member's value. A launch's logging choice maps onto it: no choice sends no
// member; Disabled and CloudWatch become the forms of the same name.
struct LoggingWire {
  struct CloudWatch {
    std::optional<std::string> logGroup;
    std::optional<std::string> logStream;
  };
  struct Disabled {};
  std::variant<CloudWatch, Disabled> value;
};

// The member "logging": {"cloudWatch":{...}} with the group before the stream, each left out
// when unset, or {"disabled":{}}.
void write_logging(JsonMapWriter& w, const LoggingWire& logging);

// A hook switch: the member `key` with "ENABLED" or "DISABLED" (never a boolean).
void write_enabled_flag(JsonMapWriter& w, std::string_view key, bool on);

// The body of UpdateRozuzedImageVersion: {"status":"ACTIVE"} or {"status":"INACTIVE"}.
// `status` is the version status as the service spells it.
std::string update_image_version_body(std::string_view status);

// Unexpected "could not serialize the {} request body: {}", nothing sent.
core::Error serialize_failure(std::string_view operation, std::string_view writer_error);

// The finished body, or the serialize failure when the writer recorded an error.
core::Result<std::string> finish_body(std::string_view operation, core::json::Writer& w);

}  // namespace tarnwick::app
