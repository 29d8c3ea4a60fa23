// Free of <expected>: the fuzz target compiles the record decoders with clang 14.
#include "app/session/health_report.hpp"

namespace tarnwick::app {

using core::json::read_nth;
using core::json::RecordShape;
using core::json::required_mask;

// The names in m, the mask letters and the argument order of read_nth line up index by index: the
// callback gets the position in m of the member it found, and read_nth stores into the argument at
// that position.
bool decode(core::json::Reader& r, DiskHealth& o) {
  static constexpr std::string_view m[] = {"available_bytes", "reserve_bytes", "under_pressure"};
  // required_mask takes one letter per member; all three letters here are 'r'.
  static constexpr RecordShape s{"DiskHealth", m, required_mask("rrr")};
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.available_bytes, o.reserve_bytes, o.under_pressure);
  });
}

bool decode(core::json::Reader& r, HandlerOutcome& o) {
  static constexpr std::string_view m[] = {"exit_code", "signal", "timed_out", "duration_ms", "error"};
  // duration_ms alone carries 'r' here; the other four positions carry 'o'.
  static constexpr RecordShape s{"HandlerOutcome", m, required_mask("oooro")};
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.exit_code, o.signal, o.timed_out, o.duration_ms, o.error);
  });
}

bool decode(core::json::Reader& r, HookObservation& o) {
  static constexpr std::string_view m[] = {"hook", "fired_at", "handler"};
  static constexpr RecordShape s{"HookObservation", m, required_mask("rro")};
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.hook, o.fired_at, o.handler); });
}

bool decode(core::json::Reader& r, IdentityStep& o) {
  static constexpr std::string_view m[] = {"name", "outcome", "error"};
  static constexpr RecordShape s{"IdentityStep", m, required_mask("rro")};
  return r.record(s, [&](std::size_t i) { return read_nth(r, i, o.name, o.outcome, o.error); });
}

bool decode(core::json::Reader& r, Health& o) {
  static constexpr std::string_view m[] = {"version", "bootstrapped", "disk", "identity_degraded",
                                           "identity_repaired", "busy", "execs", "hooks",
                                           "hooks_dropped", "identity_steps", "image_env_keys"};
  // Eleven names, eleven mask letters and eleven read_nth targets; a new member must go in at the
  // same index in all three, or the callback stores into the wrong field.
  static constexpr RecordShape s{"Health", m, required_mask("rrorrdddddo")};
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.version, o.bootstrapped, o.disk, o.identity_degraded, o.identity_repaired,
                    o.busy, o.execs, o.hooks, o.hooks_dropped, o.identity_steps, o.image_env_keys);
  });
}

}  // namespace tarnwick::app
