/*
 * Turns float seconds into checked spans and wraps them as cost durations tagged measured or
 * projected. Every entry point goes through core::seconds_to_duration_checked: the two factories
 * pass kCreditNote as its note, the plain span an empty one.
 */
#include "domain/duration.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/text.hpp"

namespace tarnwick::domain {

core::Result<Span> duration_from_seconds(double seconds) { return core::seconds_to_duration_checked(seconds, ""); }

std::string_view name(Provenance p) noexcept { return p == Provenance::Measured ? "measured" : "projected"; }

core::Result<Duration> Duration::measured(double seconds) {
  auto s = core::seconds_to_duration_checked(seconds, kCreditNote);
  if (!s) return core::fail(s.error());
  return Duration(Provenance::Measured, *s);
}

core::Result<Duration> Duration::projected(double seconds) {
  auto s = core::seconds_to_duration_checked(seconds, kCreditNote);
  if (!s) return core::fail(s.error());
  return Duration(Provenance::Projected, *s);
}

Decimal Duration::decimal_seconds() const {
  // At most (2^64 - 1) * 10^9 + 999999999, well inside 96 bits.
  auto m = static_cast<unsigned __int128>(span_.seconds) * 1000000000u + span_.nanos;
  // The bound above keeps m under 2^96 at scale 9, so from_parts cannot fail here. 1 s and
  // 500000000 ns give 1500000000 at scale 9, normalized to 1.5.
  return Decimal::from_parts(false, m, 9)->normalized();
}

double Duration::seconds_float() const {
  return static_cast<double>(span_.seconds) + static_cast<double>(span_.nanos) / 1e9;
}

std::string Duration::display() const {
  return fmt::format("{}s ({})", decimal_seconds().text(), name(provenance_));
}

std::string Duration::repr() const {
  return fmt::format("Duration(seconds={}, provenance={})", core::float_plain(seconds_float()),
                     core::quoted(name(provenance_)));
}

core::Result<std::optional<Duration>> seconds_to_duration(double seconds) {
  // 0.0 compares equal to -0.0, so both zeros give none; NaN compares unequal and reaches
  // projected.
  if (seconds == 0.0) return std::optional<Duration>();
  auto d = Duration::projected(seconds);
  if (!d) return core::fail(d.error());
  return std::optional<Duration>(*d);
}

}  // namespace tarnwick::domain
