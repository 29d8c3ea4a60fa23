// A non-negative span of whole seconds and nanoseconds, wide enough for any float second
// count below 2^64, and the checked conversion from float seconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::core {

struct TimeSpan {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  // A std::chrono span; a negative one reads as zero.
  static TimeSpan from_chrono(std::chrono::nanoseconds d) noexcept {
    if (d.count() <= 0) return {};
    return {static_cast<std::uint64_t>(d.count() / 1'000'000'000), static_cast<std::uint32_t>(d.count() % 1'000'000'000)};
  }
  // The span in nanoseconds, saturating at the largest count std::chrono can hold.
  std::chrono::nanoseconds to_chrono() const noexcept;
  // The span in seconds as a float (inexact beyond 2^53 nanoseconds).
  double as_seconds() const noexcept { return static_cast<double>(seconds) + nanos / 1e9; }

  friend auto operator<=>(const TimeSpan&, const TimeSpan&) = default;
};

// a + b, or nothing when the seconds overflow 64 bits.
std::optional<TimeSpan> checked_add(TimeSpan a, TimeSpan b) noexcept;

// Finite, non-negative seconds below 2^64, rounded to the nearest nanosecond (negative zero
// is zero). Anything else is an InvalidArg refusal ending in `note`, whose source says
// whether the number was negative or too big / not a number.
Result<TimeSpan> seconds_to_duration_checked(double seconds, std::string_view note);

}  // namespace tarnwick::core
