// Spans of time: the plain span every float-seconds argument becomes, and the cost
// model's duration, which remembers whether a clock read it or it was only projected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time_span.hpp"
#include "domain/decimal.hpp"

namespace tarnwick::domain {

// Whole seconds and nanoseconds (below 10^9).
using Span = core::TimeSpan;

// What every timeout, interval and lifetime argument given as float seconds goes through.
core::Result<Span> duration_from_seconds(double seconds);

enum class Provenance : std::uint8_t { Measured = 0, Projected = 1 };
std::string_view name(Provenance p) noexcept;

// The note of a refused cost duration.
inline constexpr std::string_view kCreditNote = ", and a negative one would silently produce a credit on the report";

class Duration {
 public:
  static Duration of(Provenance provenance, Span span) { return Duration(provenance, span); }
  // A clock ran and this is what it read.
  static core::Result<Duration> measured(double seconds);
  // A hypothetical span: an estimate's input, or a documented minimum nobody timed.
  static core::Result<Duration> projected(double seconds);

  Provenance provenance() const noexcept { return provenance_; }
  bool is_measured() const noexcept { return provenance_ == Provenance::Measured; }
  const Span& span() const noexcept { return span_; }
  // seconds + nanoseconds / 10^9, exact and normalised (3600, 1.5).
  Decimal decimal_seconds() const;
  // The same as a double (lossy; for float getters and dictionaries).
  double seconds_float() const;
  // "{}s ({})": 604800s (projected).
  std::string display() const;
  // "Duration(seconds={}, provenance={})": the seconds in shortest float form, the
  // provenance quoted.
  std::string repr() const;

  friend bool operator==(const Duration&, const Duration&) = default;

 private:
  Duration(Provenance p, Span s) : provenance_(p), span_(s) {}
  Provenance provenance_;
  Span span_;
};

// Float seconds to an optional projected duration: zero of either sign is none; anything
// else, NaN included, goes through `Duration::projected`.
core::Result<std::optional<Duration>> seconds_to_duration(double seconds);

}  // namespace tarnwick::domain
