// Hook time-outs of the two hook families; distinct types so one never stands in for the other.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace tarnwick::core {

// The run, resume, suspend and terminate hooks: 1 to 60 whole seconds.
class RunHookTimeout {
 public:
  static constexpr std::uint32_t kCeiling = 60;
  // 30 seconds.
  RunHookTimeout();
  static Result<RunHookTimeout> make(std::uint32_t seconds);
  std::uint32_t seconds() const noexcept { return seconds_; }
  friend bool operator==(RunHookTimeout, RunHookTimeout) = default;

 private:
  explicit RunHookTimeout(std::uint32_t s) : seconds_(s) {}
  std::uint32_t seconds_;
};

// The ready and validate image-build hooks: 1 to 3600 whole seconds.
class BuildHookTimeout {
 public:
  static constexpr std::uint32_t kCeiling = 3600;
  // 30 seconds.
  BuildHookTimeout();
  static Result<BuildHookTimeout> make(std::uint32_t seconds);
  std::uint32_t seconds() const noexcept { return seconds_; }
  friend bool operator==(BuildHookTimeout, BuildHookTimeout) = default;

 private:
  explicit BuildHookTimeout(std::uint32_t s) : seconds_(s) {}
  std::uint32_t seconds_;
};

}  // namespace tarnwick::core
