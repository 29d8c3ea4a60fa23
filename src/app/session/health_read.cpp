/*
 * Decodes a complete body into Health; if decode or finish fails, the reader's fault is returned.
 */
#include "app/session/health_report.hpp"

namespace tarnwick::app {

std::expected<Health, core::json::Fault> Health::read(std::string_view body) {
  core::json::Reader r(body);
  Health out;
  if (decode(r, out) && r.finish()) return out;
  return std::unexpected(r.fault());
}

}  // namespace tarnwick::app
