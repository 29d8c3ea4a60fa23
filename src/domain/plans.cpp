/*
 * Builds CostPlan records from caller arguments. run_plan takes durations whose provenance is
 * already set, while estimate_plan converts float seconds into projected durations and can fail.
 * When launched is not given, each guesses it from the running phase and the image.
 */
#include "domain/plans.hpp"

namespace tarnwick::domain {
namespace {

// An absent image and a zero-GB image both count as no image.
bool has_image(std::optional<double> image_gb) { return image_gb && *image_gb != 0.0; }

}  // namespace

CostPlan run_plan(std::optional<Duration> running, std::optional<Duration> suspended,
                  std::optional<Duration> image_build, std::optional<double> image_gb,
                  std::optional<Duration> image_retained, std::uint32_t suspend_resume_cycles,
                  std::optional<double> snapshot_gb, std::optional<bool> launched) {
  // A running phase counts only if its span has a non-zero seconds or nanos part, and an explicit
  // launched value overrides this guess either way.
  bool ran = running && (running->span().seconds != 0 || running->span().nanos != 0);
  return CostPlan{
      .image_gb = image_gb,
      .snapshot_gb = snapshot_gb,
      .running = running,
      .suspended = suspended,
      .image_build = image_build,
      .image_retained = image_retained,
      .suspend_resume_cycles = suspend_resume_cycles,
      .launched = launched ? *launched : (ran || has_image(image_gb)),
  };
}

core::Result<CostPlan> estimate_plan(double running_seconds, double suspended_seconds, std::optional<double> image_gb,
                                     std::optional<double> image_retained_seconds,
                                     std::uint32_t suspend_resume_cycles, std::optional<double> snapshot_gb,
                                     std::optional<bool> launched) {
  // This is decided from the raw floats before any conversion, and only positive running seconds
  // count, so -5 would not imply a launch.
  bool launch = launched ? *launched : (running_seconds > 0 || has_image(image_gb));
  auto running = seconds_to_duration(running_seconds);
  if (!running) return core::fail(running.error());
  auto suspended = seconds_to_duration(suspended_seconds);
  if (!suspended) return core::fail(suspended.error());
  std::optional<Duration> retained;
  if (image_retained_seconds) {
    auto r = Duration::projected(*image_retained_seconds);
    if (!r) return core::fail(r.error());
    retained = *r;
  }
  // An estimate always leaves image_build absent.
  return CostPlan{
      .image_gb = image_gb,
      .snapshot_gb = snapshot_gb,
      .running = *running,
      .suspended = *suspended,
      .image_build = std::nullopt,
      .image_retained = retained,
      .suspend_resume_cycles = suspend_resume_cycles,
      .launched = launch,
  };
}

}  // namespace tarnwick::domain
