// The daemon's GET /v1/health answer as plain data, and the flat record the Python class
// Health shows. The answer's reader comes with the health call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/result.hpp"

namespace tarnwick::app {

struct DiskHealth {
  std::uint64_t available_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  bool under_pressure = false;
};

struct HandlerOutcome {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;

  // Derived, never read: exited 0, not killed at its budget, and it could run at all.
  bool succeeded() const noexcept { return exit_code == 0 && !timed_out && !error; }
};

struct HookObservation {
  std::string hook;
  std::uint64_t fired_at = 0;
  std::optional<HandlerOutcome> handler;
};

struct IdentityStep {
  std::string name;
  std::string outcome;
  std::optional<std::string> error;
};

// The daemon's answer.
struct Health {
  std::string version;
  bool bootstrapped = false;
  // Absent when the daemon could not measure free space (never the same as zero bytes).
  std::optional<DiskHealth> disk;
  bool identity_degraded = false;
  bool identity_repaired = false;
  bool busy = false;
  std::uint64_t execs = 0;
  std::vector<HookObservation> hooks;
  std::uint64_t hooks_dropped = 0;
  std::vector<IdentityStep> identity_steps;
  std::optional<std::uint64_t> image_env_keys;

#if TARNWICK_HAS_EXPECTED
  // The whole body of a GET /v1/health answer; the failure is the reader's own fault. A body
  // with no request behind it: the road reads answers through `decode`, with their secrets.
  static std::expected<Health, core::json::Fault> read(std::string_view body);
#endif
};

// Objects with members in any order (unknown ones skipped, null read as absent only for
// optional members), or arrays of the members in declaration order.
bool decode(core::json::Reader& r, DiskHealth& out);
bool decode(core::json::Reader& r, HandlerOutcome& out);
bool decode(core::json::Reader& r, HookObservation& out);
bool decode(core::json::Reader& r, IdentityStep& out);
bool decode(core::json::Reader& r, Health& out);

// The record behind the Python class Health: the disk block flattened into three members
// that are all present or all absent.
struct HealthReport {
  std::string version;
  bool bootstrapped = false;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> reserve_bytes;
  std::optional<bool> under_pressure;
  bool identity_degraded = false;
  bool identity_repaired = false;
  bool busy = false;
  std::uint64_t execs = 0;
  std::vector<HookObservation> hooks;
  std::uint64_t hooks_dropped = 0;
  std::vector<IdentityStep> identity_steps;
  std::optional<std::uint64_t> image_env_keys;
};

#if TARNWICK_HAS_EXPECTED
// An error passes through unchanged; a Health becomes the flat record. Never fails itself.
core::Result<HealthReport> map_health_result(core::Result<Health> result);
#endif

}  // namespace tarnwick::app
