// Judgements made on top of cost reports: a total against a budget, and running against
// suspended residency.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "domain/decimal.hpp"
#include "domain/duration.hpp"
#include "domain/json_value.hpp"
#include "domain/rates.hpp"
#include "domain/report.hpp"

namespace tarnwick::domain {

enum class OnBreach : std::uint8_t { Warn = 0, Abort = 1 };
std::string_view name(OnBreach b) noexcept;

struct BudgetVerdict {
  std::vector<std::string> unpriced_phases;
  Decimal floor;
  Decimal max_usd;  // as the caller wrote it, scale kept
  OnBreach on_breach = OnBreach::Warn;

  bool is_lower_bound() const noexcept { return !unpriced_phases.empty(); }
  // "exact" or "lower-bound".
  std::string_view basis() const noexcept { return is_lower_bound() ? "lower-bound" : "exact"; }
  bool breached() const { return floor > max_usd; }
  bool aborts() const { return breached() && on_breach == OnBreach::Abort; }
  // floor - max_usd when breached.
  std::optional<Decimal> overage() const;
  // The one line a --max-cost check prints.
  std::string render() const;
  JsonValue to_json() const;
  // "BudgetVerdict(basis={}, breached={}, aborts={})": basis quoted, true or false.
  std::string repr() const;
};

struct Budget {
  // Parses the ceiling and the judgement and holds the report's total against them.
  static core::Result<BudgetVerdict> check(const CostReport& report, std::string_view max_usd,
                                           std::string_view on_breach);
};

// The ceiling text as a decimal: trimmed of Unicode white space, plain or scientific.
core::Result<Decimal> parse_dollar_figure(std::string_view text);

class ResidencyComparison {
 public:
  static core::Result<ResidencyComparison> compare(SizeClass size, double hold_seconds, std::uint32_t cycles,
                                                   const RateTable& rates, const CivilDate& today);

  const Duration& hold() const noexcept { return hold_; }
  const CostReport& running() const noexcept { return running_; }
  const CostReport& suspended() const noexcept { return suspended_; }
  const RateTable& rates() const noexcept { return rates_; }
  std::uint32_t cycles() const noexcept { return cycles_; }
  SizeClass size() const noexcept { return size_; }

  // Running floor / suspended floor, full precision (computed when the comparison is made).
  const Decimal& ratio() const noexcept { return ratio_; }
  // One suspend plus one resume of the baseline GB.
  core::Result<Decimal> per_cycle() const;
  // How long a suspension must last before one cycle pays for itself.
  core::Result<Decimal> break_even_seconds() const;
  core::Result<std::string> render() const;
  // The render, or "<unrenderable comparison: {}>" with the failure's message.
  std::string display() const;

 private:
  ResidencyComparison(Duration hold, CostReport running, CostReport suspended, RateTable rates, std::uint32_t cycles,
                      SizeClass size, Decimal ratio)
      : hold_(hold),
        running_(std::move(running)),
        suspended_(std::move(suspended)),
        rates_(std::move(rates)),
        cycles_(cycles),
        size_(size),
        ratio_(ratio) {}

  Duration hold_;
  CostReport running_;
  CostReport suspended_;
  RateTable rates_;
  std::uint32_t cycles_;
  SizeClass size_;
  Decimal ratio_;
};

}  // namespace tarnwick::domain
