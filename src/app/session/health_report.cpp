/*
 * Flattens a successful Health into HealthReport, moving its strings and vectors out and copying
 * the disk block's three fields only when that block is present.
 */
#include "app/session/health_report.hpp"

namespace tarnwick::app {

core::Result<HealthReport> map_health_result(core::Result<Health> result) {
  if (!result) return core::fail(std::move(result.error()));
  Health& h = *result;
  HealthReport out;
  out.version = std::move(h.version);
  out.bootstrapped = h.bootstrapped;
  // With no disk block, all three report fields stay std::nullopt together.
  if (h.disk) {
    out.available_bytes = h.disk->available_bytes;
    out.reserve_bytes = h.disk->reserve_bytes;
    out.under_pressure = h.disk->under_pressure;
  }
  out.identity_degraded = h.identity_degraded;
  out.identity_repaired = h.identity_repaired;
  out.busy = h.busy;
  out.execs = h.execs;
  out.hooks = std::move(h.hooks);
  out.hooks_dropped = h.hooks_dropped;
  out.identity_steps = std::move(h.identity_steps);
  out.image_env_keys = h.image_env_keys;
  return out;
}

}  // namespace tarnwick::app
