// The JSON error body of a failed control-plane call. Only `message` is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"

namespace tarnwick::app {

struct ServiceErrorWire {
  std::optional<std::string> message;
  std::optional<std::string> quotaCode;
  std::optional<std::string> serviceCode;
  std::optional<std::string> resourceType;
  std::optional<std::string> resourceId;

  // The body as an error record (an object, or an array of the members in order). A body
  // that is neither, or does not read (wrong member type, a member twice, trailing text),
  // gives every member absent: the status still explains the failure.
  static ServiceErrorWire read(std::string_view body);
};

bool decode(core::json::Reader& r, ServiceErrorWire& out);

}  // namespace tarnwick::app
