// The daemon's GET /v1/health answer as plain data, and the flat record the Python class
// Health shows. The answer's reader comes with the health call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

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
};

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

// An error passes through unchanged; a Health becomes the flat record. Never fails itself.
core::Result<HealthReport> map_health_result(core::Result<Health> result);

}  // namespace tarnwick::app
