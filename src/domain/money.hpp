// Dollar figures and how they are shown: estimates derived from published rates, the
// reason a quantity has no price, and the one display rule for dollars.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "domain/decimal.hpp"

namespace tarnwick::domain {

// Six places below one dollar, two from one dollar up; half to even; padded (0.126100,
// 12.50, 1.00, 0.000000).
std::string format_usd(const Decimal& d);

// A size in GB as an exact decimal of its shortest float text (0.1 is exactly 0.1);
// negative, NaN, infinite and unrepresentable sizes are refused.
core::Result<Decimal> decimal_from_gb(double gb);

// Dollars derived from published rates; never a bill.
struct EstimatedUsd {
  Decimal usd;
  // "~${} (estimated)" over format_usd.
  std::string display() const;
  // format_usd of the figure.
  std::string display_amount() const { return format_usd(usd); }
  // "EstimatedUsd(amount={})" with the exact text quoted.
  std::string repr() const;
  friend bool operator==(const EstimatedUsd& a, const EstimatedUsd& b) { return a.usd.identical(b.usd); }
};

// Why a measurable quantity has no price.
struct Unpriced {
  std::string reason;
  std::string display() const;
  // "Unpriced(reason={})" with the reason quoted.
  std::string repr() const;
  friend bool operator==(const Unpriced&, const Unpriced&) = default;
};

class Amount {
 public:
  Amount(EstimatedUsd e) : value_(std::move(e)) {}
  Amount(Unpriced u) : value_(std::move(u)) {}

  bool is_estimate() const noexcept { return std::holds_alternative<EstimatedUsd>(value_); }
  const EstimatedUsd* estimate() const noexcept { return std::get_if<EstimatedUsd>(&value_); }
  const Unpriced* unpriced() const noexcept { return std::get_if<Unpriced>(&value_); }
  // "estimated-usd" or "unpriced".
  std::string_view kind() const noexcept { return is_estimate() ? "estimated-usd" : "unpriced"; }
  std::string display() const;
  // "Amount(kind={})" with the kind quoted.
  std::string repr() const;

  friend bool operator==(const Amount&, const Amount&) = default;

 private:
  std::variant<EstimatedUsd, Unpriced> value_;
};

}  // namespace tarnwick::domain
