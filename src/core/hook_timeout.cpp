/*
 * Builds the two hook time-out types, each through a `make` that accepts only 1 up to its own
 * `kCeiling` and otherwise returns an invalid-argument Error. The default constructors give
 * `kDefaultSeconds`, which is 30. Both `make` functions go through one `check`, which words the
 * refusal with the other family's ceiling and the service model version, so the two limits appear
 * side by side.
 */
#include "core/hook_timeout.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/service_model.hpp"

namespace tarnwick::core {
namespace {

constexpr std::uint32_t kDefaultSeconds = 30;

std::optional<Error> check(std::string_view family, std::uint32_t seconds, std::uint32_t ceiling,
                           std::uint32_t other) {
  // Both bounds are inclusive: for run hooks 0 and 61 are refused and 60 is accepted, while 61 is
  // accepted for build hooks.
  if (seconds >= 1 && seconds <= ceiling) return std::nullopt;
  return Error::invalid_arg(fmt::format(
      "{} timeout of {}s is outside the accepted range 1..{} (service model {}). The two hook families "
      "have ceilings 60x apart — {} caps at {}s while the other family caps at {}s — because a build "
      "hook waits on a Dockerfile and a run hook waits on a daemon that is already booted "
      "(docs/PLATFORM.md, 'The `runHookPayload` ceiling is 4096 bytes, and the service model states it').",
      family, seconds, ceiling, kServiceModelVersion, family, ceiling, other));
}

}  // namespace

RunHookTimeout::RunHookTimeout() : seconds_(kDefaultSeconds) {}

Result<RunHookTimeout> RunHookTimeout::make(std::uint32_t seconds) {
  if (auto e = check("rozuzedHooks", seconds, kCeiling, BuildHookTimeout::kCeiling)) return fail(std::move(*e));
  return RunHookTimeout(seconds);
}

BuildHookTimeout::BuildHookTimeout() : seconds_(kDefaultSeconds) {}

Result<BuildHookTimeout> BuildHookTimeout::make(std::uint32_t seconds) {
  if (auto e = check("rozuzedImageHooks", seconds, kCeiling, RunHookTimeout::kCeiling)) return fail(std::move(*e));
  return BuildHookTimeout(seconds);
}

}  // namespace tarnwick::core
