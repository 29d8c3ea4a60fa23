/*
 * Maps the procs answer onto `ProcGroup` and `ProcsResponse`: each decoder names its members in
 * wire order, and the reader calls back with the index of each member it meets.
 */
#include "app/session/procs.hpp"

namespace tarnwick::app {

bool decode(core::json::Reader& r, ProcGroup& o) {
  static constexpr std::string_view m[] = {"exec_id", "pgid", "started_at", "child_exited", "reap", "pids"};
  // In the mask, `pgid` is the one member marked "o", which lets an object omit it.
  static constexpr core::json::RecordShape s{"ProcGroup", m, core::json::required_mask("rorrrr")};
  return r.record(s, [&](std::size_t i) {
    return core::json::read_nth(r, i, o.exec_id, o.pgid, o.started_at, o.child_exited, o.reap, o.pids);
  });
}

bool decode(core::json::Reader& r, ProcsResponse& o) {
  static constexpr std::string_view m[] = {"procs"};
  static constexpr core::json::RecordShape s{"ProcsResponse", m, core::json::required_mask("r")};
  return r.record(s, [&](std::size_t i) { return core::json::read_nth(r, i, o.procs); });
}

}  // namespace tarnwick::app
