/*
 * Reads a whole procs body without request secrets; `finish` fails anything after the record.
 */
#include "app/session/procs.hpp"

namespace tarnwick::app {

std::expected<ProcsResponse, core::json::Fault> ProcsResponse::read(std::string_view body) {
  core::json::Reader r(body);
  ProcsResponse out;
  if (decode(r, out) && r.finish()) return out;
  return std::unexpected(r.fault());
}

}  // namespace tarnwick::app
