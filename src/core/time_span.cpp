/*
 * Converts float seconds into a TimeSpan exactly from the double's bits, with no float arithmetic,
 * and guards the span's other conversions against overflow. seconds_to_duration_checked lets
 * through only values that split_exact can take: finite, non-negative and below 2^64.
 */
#include "core/time_span.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::core {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Exact split of a finite, non-negative double below 2^64 into seconds and nanoseconds,
// rounding the fraction to the nearest nanosecond (ties to even).
TimeSpan split_exact(double v) {
  // The sign bit is masked off, so only the exponent and fraction fields are read.
  auto bits = std::bit_cast<std::uint64_t>(v);
  auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  int exp;  // v == mant * 2^exp
  // A subnormal has no implicit bit and a fixed scale of 2^-1074. Example: 0.5 gives mant 2^52 and
  // exp -53.
  if (biased == 0) {
    exp = -1074;
  } else {
    mant |= std::uint64_t{1} << 52;
    exp = biased - 1075;
  }
  if (mant == 0) return {};
  if (exp >= 0) return {mant << exp, 0};  // exp <= 11 below 2^64

  unsigned k = static_cast<unsigned>(-exp);
  std::uint64_t secs = k < 64 ? mant >> k : 0;
  // With k >= 64 the whole value is fraction. frac stays below 2^53, so frac * 10^9 stays below
  // 2^83 and fits in 128 bits.
  std::uint64_t frac = k < 64 ? mant & ((std::uint64_t{1} << k) - 1) : mant;
  if (k >= 128) return {secs, 0};  // below 2^-75 s: far under half a nanosecond

  using u128 = unsigned __int128;
  u128 x = static_cast<u128>(frac) * kNanosPerSecond;
  u128 q = x >> k;
  u128 r = x - (q << k);
  u128 half = static_cast<u128>(1) << (k - 1);
  // Ties to even against half a unit. For 0.5, q is 500000000 with a zero remainder.
  if (r > half || (r == half && (q & 1))) ++q;
  auto nanos = static_cast<std::uint64_t>(q);
  // Rounding up can reach a whole second, which carries into secs.
  if (nanos == kNanosPerSecond) {
    ++secs;
    nanos = 0;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

std::chrono::nanoseconds TimeSpan::to_chrono() const noexcept {
  using rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = std::numeric_limits<rep>::max();
  // Dividing instead of multiplying keeps the check itself from overflowing. Spans past about
  // 9.22e9 seconds saturate.
  if (seconds > static_cast<std::uint64_t>((kMax - nanos) / static_cast<rep>(kNanosPerSecond))) {
    return std::chrono::nanoseconds(kMax);
  }
  return std::chrono::nanoseconds(static_cast<rep>(seconds) * static_cast<rep>(kNanosPerSecond) + nanos);
}

Result<TimeSpan> seconds_to_duration_checked(double seconds, std::string_view note) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  bool negative = seconds < 0;  // -0.0 is zero, -inf is negative
  // NaN fails every comparison, so it is not counted as negative. It and +inf land in the
  // too-big-or-NaN branch.
  if (!negative && !std::isnan(seconds) && seconds < kTwoTo64) return split_exact(seconds);
  auto cause = negative
                   ? text_source("cannot convert float seconds to a duration: value is negative",
                                 "SecondsConversionError { kind: Negative }")
                   : text_source("cannot convert float seconds to a duration: value is either too big or NaN",
                                 "SecondsConversionError { kind: OverflowOrNan }");
  return fail(Error::invalid_arg(fmt::format(
                                     "{} seconds is not a duration: it must be finite, non-negative and below 2^64{}",
                                     float_debug(seconds), note))
                  .with_source(std::move(cause)));
}

std::optional<TimeSpan> checked_add(TimeSpan a, TimeSpan b) noexcept {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = a.nanos + b.nanos;
  // Both nanos are below 10^9, so the sum fits in 32 bits and carries at most one second.
  const std::uint64_t carry = nanos >= 1'000'000'000 ? 1 : 0;
  if (carry) nanos -= 1'000'000'000;
  if (__builtin_add_overflow(a.seconds, b.seconds, &seconds) || __builtin_add_overflow(seconds, carry, &seconds)) {
    return std::nullopt;
  }
  return TimeSpan{seconds, nanos};
}

}  // namespace tarnwick::core
