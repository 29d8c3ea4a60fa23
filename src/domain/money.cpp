/*
 * Turns decimals into dollar text and GB sizes into exact decimals, and gives the estimated and
 * unpriced forms their display and repr text; Amount shows whichever of the two it holds.
 */
#include "domain/money.hpp"

#include <cmath>
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/text.hpp"

namespace tarnwick::domain {

std::string format_usd(const Decimal& d) {
  // The cutoff uses the absolute value, so -0.5 gets six places like 0.5, while exactly one dollar
  // gets two, as in 1.00.
  std::uint32_t dp = d.abs() < Decimal::from_int(1) ? 6 : 2;
  return d.round_dp(dp).text_padded(dp);
}

core::Result<Decimal> decimal_from_gb(double gb) {
  // The text is made before the checks so that a refusal can show the value as given.
  std::string text = core::float_plain(gb);
  if (std::isnan(gb) || std::isinf(gb) || gb < 0) {
    return core::fail(core::Error::invalid_arg(fmt::format(
        "{} GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative "
        "one would render as a credit on the report",
        text)));
  }
  auto d = Decimal::parse(text);
  if (!d) {
    return core::fail(core::Error::invalid_arg(fmt::format(
                          "{} GB cannot be represented exactly in decimal, and money arithmetic here is decimal "
                          "end to end so that a figure can be reconciled against the rate table",
                          text))
                          .with_source(d.error().as_source()));
  }
  return *d;
}

std::string EstimatedUsd::display() const { return fmt::format("~${} (estimated)", format_usd(usd)); }

std::string Unpriced::display() const { return fmt::format("unpriced — {}", reason); }

std::string EstimatedUsd::repr() const { return fmt::format("EstimatedUsd(amount={})", core::quoted(usd.text())); }

std::string Unpriced::repr() const { return fmt::format("Unpriced(reason={})", core::quoted(reason)); }

std::string Amount::repr() const { return fmt::format("Amount(kind={})", core::quoted(kind())); }

std::string Amount::display() const {
  // The variant always holds one of the two kinds, so when there is no estimate the unpriced
  // pointer is non-null.
  if (auto e = estimate()) return e->display();
  return unpriced()->display();
}

}  // namespace tarnwick::domain
