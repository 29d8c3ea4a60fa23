#include "domain/duration.hpp"

#include <cmath>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::domain {

core::Result<Span> seconds_to_span_checked(double x, std::string_view note) {
  const char* cause = nullptr;
  if (std::isnan(x) || x >= 18446744073709551616.0)
    cause = "cannot convert float seconds to a duration: the value is either too big or NaN";
  else if (x < 0)
    cause = "cannot convert float seconds to a duration: the value is negative";
  if (cause) {
    return core::fail(core::Error::invalid_arg(fmt::format(
                          "{} seconds is not a duration: it must be finite, non-negative and below 2^64{}",
                          core::float_debug(x), note))
                          .with_source(core::plain_source(cause)));
  }
  double whole = std::floor(x);
  Span span{static_cast<std::uint64_t>(whole), 0};
  double frac = x - whole;  // exact: whole and x share the binade or frac is x itself
  if (frac > 0) {
    // frac = m * 2^e exactly; nanos = m * 10^9 / 2^-e rounded half to even.
    int e = 0;
    double m = std::frexp(frac, &e);  // frac = m * 2^e, 0.5 <= m < 1
    auto mant = static_cast<unsigned __int128>(std::ldexp(m, 53));
    int shift = 53 - e;  // frac = mant / 2^shift
    if (shift < 120) {
      unsigned __int128 prod = mant * 1000000000u;
      unsigned __int128 q = prod >> shift;
      unsigned __int128 rem = prod - (q << shift);
      unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (rem > half || (rem == half && (q & 1))) ++q;
      if (q >= 1000000000u) {
        span.seconds += 1;
        q -= 1000000000u;
      }
      span.nanos = static_cast<std::uint32_t>(q);
    }
  }
  return span;
}

core::Result<Span> duration_from_seconds(double seconds) { return seconds_to_span_checked(seconds, ""); }

std::string_view name(Provenance p) noexcept { return p == Provenance::Measured ? "measured" : "projected"; }

core::Result<Duration> Duration::measured(double seconds) {
  auto s = seconds_to_span_checked(seconds, kCreditNote);
  if (!s) return core::fail(s.error());
  return Duration(Provenance::Measured, *s);
}

core::Result<Duration> Duration::projected(double seconds) {
  auto s = seconds_to_span_checked(seconds, kCreditNote);
  if (!s) return core::fail(s.error());
  return Duration(Provenance::Projected, *s);
}

Decimal Duration::decimal_seconds() const {
  // At most (2^64 - 1) * 10^9 + 999999999, well inside 96 bits.
  auto m = static_cast<unsigned __int128>(span_.seconds) * 1000000000u + span_.nanos;
  return Decimal::from_parts(false, m, 9)->normalized();
}

double Duration::seconds_float() const {
  return static_cast<double>(span_.seconds) + static_cast<double>(span_.nanos) / 1e9;
}

std::string Duration::display() const {
  return fmt::format("{}s ({})", decimal_seconds().text(), name(provenance_));
}

core::Result<std::optional<Duration>> seconds_to_duration(double seconds) {
  if (seconds == 0.0) return std::optional<Duration>();
  auto d = Duration::projected(seconds);
  if (!d) return core::fail(d.error());
  return std::optional<Duration>(*d);
}

}  // namespace tarnwick::domain
