// The exact decimal the cost model computes money in: a sign, a 96-bit mantissa and a
// scale of 0..28. Values keep their scale (1.50 and 1.5 compare equal but print apart).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::domain {

// Why a decimal operation has no answer. Becomes an error's source.
struct DecimalError {
  enum class Kind : std::uint8_t { Parse, Overflow, DivisionByZero };
  Kind kind;
  std::string text;

  std::shared_ptr<const core::ErrorSource> as_source() const;
};

class Decimal;
using DecimalResult = std::expected<Decimal, DecimalError>;

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;

  // Zero with scale 0.
  constexpr Decimal() = default;
  // A whole number (scale 0).
  static Decimal from_int(std::int64_t value);
  static Decimal from_uint(std::uint64_t value);
  // mantissa / 10^scale; nothing when the mantissa needs more than 96 bits or the scale
  // is above 28.
  static DecimalResult from_parts(bool negative, unsigned __int128 mantissa, std::uint32_t scale);

  // A plain decimal: an optional sign, digits with at most one point (a leading point is
  // allowed; an underscore may stand between two digits). The written scale is kept;
  // digits that cannot be kept exactly are a failure, never rounded away.
  static DecimalResult parse(std::string_view text);
  // Scientific notation: a plain decimal, then "e" or "E" and a signed whole exponent.
  static DecimalResult parse_scientific(std::string_view text);

  bool is_negative() const noexcept { return negative_; }
  bool is_zero() const noexcept { return mantissa_ == 0; }
  std::uint32_t scale() const noexcept { return scale_; }
  unsigned __int128 mantissa() const noexcept { return mantissa_; }

  // Exact sums and products; a result with more digits than fit loses fractional digits
  // (rounded half to even); a whole part beyond 96 bits is an overflow.
  DecimalResult add(const Decimal& other) const;
  DecimalResult sub(const Decimal& other) const;
  DecimalResult mul(const Decimal& other) const;
  // The quotient at the largest scale (at most 28) whose mantissa fits, rounded half to
  // even at its last digit, trailing zeros removed.
  DecimalResult div(const Decimal& other) const;

  Decimal negated() const;
  Decimal abs() const;
  // Trailing fractional zeros removed.
  Decimal normalized() const;
  // Half to even at dp places; a value with at most dp places is returned unchanged.
  Decimal round_dp(std::uint32_t dp) const;

  // Exactly scale fractional digits, a minus sign when negative, no exponent.
  std::string text() const;
  // The text padded with zeros to at least dp fractional digits (never fails, never
  // rounds: round first).
  std::string text_padded(std::uint32_t dp) const;
  // The nearest double.
  double to_double() const;

  // By value, independent of scale.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

  // Same value and same scale.
  bool identical(const Decimal& other) const noexcept {
    return negative_ == other.negative_ && mantissa_ == other.mantissa_ && scale_ == other.scale_;
  }

 private:
  Decimal(bool negative, unsigned __int128 mantissa, std::uint32_t scale)
      : negative_(negative && mantissa != 0), mantissa_(mantissa), scale_(scale) {}

  bool negative_ = false;
  unsigned __int128 mantissa_ = 0;  // below 2^96
  std::uint32_t scale_ = 0;
};

// The failure of a money computation as the error this library reports: InvalidArg (the
// inputs are what made the figure too large), with the decimal failure as its source.
core::Error decimal_failure(std::string_view what, const DecimalError& e);

// Unwraps a decimal result into a library result, naming what was being computed.
inline core::Result<Decimal> checked(DecimalResult r, std::string_view what) {
  if (!r) return core::fail(decimal_failure(what, r.error()));
  return *r;
}

}  // namespace tarnwick::domain
