// How the module's pricing functions fill a plan from a caller's arguments.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "domain/duration.hpp"
#include "domain/report.hpp"

namespace tarnwick::domain {

// A run that happened, with durations whose provenance the caller stated. When `launched`
// is not given, a launch is assumed for a non-zero running span, else for a non-zero image.
CostPlan run_plan(std::optional<Duration> running, std::optional<Duration> suspended,
                  std::optional<Duration> image_build, std::optional<double> image_gb,
                  std::optional<Duration> image_retained, std::uint32_t suspend_resume_cycles,
                  std::optional<double> snapshot_gb, std::optional<bool> launched);

// A plan from float seconds, every span projected: running and suspended seconds of zero
// mean no such phase; no retention means none, while zero means a projected zero. When
// `launched` is not given, a launch is assumed for positive running seconds, else for a
// non-zero image. Refusals come in the order running, suspended, retention.
core::Result<CostPlan> estimate_plan(double running_seconds, double suspended_seconds, std::optional<double> image_gb,
                                     std::optional<double> image_retained_seconds,
                                     std::uint32_t suspend_resume_cycles, std::optional<double> snapshot_gb,
                                     std::optional<bool> launched);

}  // namespace tarnwick::domain
