/*
 * Reads a failed call's error body into members that are all optional. Any decode or trailing-text
 * failure yields an all-absent record instead of a partial one.
 */
#include "app/control/service_error_wire.hpp"

namespace tarnwick::app {

bool decode(core::json::Reader& r, ServiceErrorWire& o) {
  static constexpr std::string_view m[] = {"message", "quotaCode", "serviceCode", "resourceType", "resourceId"};
  static constexpr core::json::RecordShape s{"ServiceErrorWire", m, 0};
  return r.record(s, [&](std::size_t i) {
    return core::json::read_nth(r, i, o.message, o.quotaCode, o.serviceCode, o.resourceType, o.resourceId);
  });
}

ServiceErrorWire ServiceErrorWire::read(std::string_view body) {
  core::json::Reader r(body);
  ServiceErrorWire out;
  if (decode(r, out) && r.finish()) return out;
  return ServiceErrorWire{};
}

}  // namespace tarnwick::app
