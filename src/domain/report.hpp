// Cost reports: a plan or a run priced per lifecycle phase and billing line, with an exact
// or lower-bound total, a text rendering and a dictionary form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "domain/decimal.hpp"
#include "domain/duration.hpp"
#include "domain/json_value.hpp"
#include "domain/money.hpp"
#include "domain/rates.hpp"

namespace tarnwick::domain {

enum class CostPhase : std::uint8_t {
  ImageBuild = 0,
  ImageStorage = 1,
  Launch = 2,
  Running = 3,
  Suspended = 4,
  Suspend = 5,
  Resume = 6,
};
inline constexpr std::array<std::string_view, 7> kCostPhaseNames = {
    "image-build", "image-storage", "launch", "running", "suspended", "suspend", "resume"};
std::string_view name(CostPhase p) noexcept;
// The phase spelt exactly so, or nothing.
std::optional<CostPhase> cost_phase_from_name(std::string_view text) noexcept;

enum class BillingLine : std::uint8_t {
  Vcpu = 0,
  Memory = 1,
  SnapshotStorage = 2,
  SnapshotRead = 3,
  SnapshotWrite = 4,
};
inline constexpr std::array<std::string_view, 5> kBillingLineNames = {"vcpu", "memory", "snapshot-storage",
                                                                      "snapshot-read", "snapshot-write"};
std::string_view name(BillingLine l) noexcept;

// Why the server-side image build has no price.
inline constexpr std::string_view kImageBuildUnpricedReason =
    "AWS does not publish whether the server-side image build is billed as compute; the build runs a real "
    "RozuzED, so treating it as free would understate the run";

struct LineItem {
  std::optional<Duration> duration;
  std::string unit;
  std::string note;
  Amount amount;
  Decimal quantity;
  std::optional<BillingLine> line;
  CostPhase phase;

  // Quantity rounded half to even to 6 places, normalised (900.00 shows as 900).
  std::string display_quantity() const;
  // The one-line text: phase padded to 14, quantity and unit padded to 26, the amount,
  // then "  [note]" when there is a note.
  std::string display() const;
  // The dictionary form (keys in ascending byte order; an unpriced amount has no "usd").
  JsonValue to_json() const;
  // "LineItem(phase={}, unit={}, amount={})": phase, unit and the amount's kind quoted.
  std::string repr() const;
};

struct CostPlan {
  std::optional<double> image_gb;
  std::optional<double> snapshot_gb;
  std::optional<Duration> running;
  std::optional<Duration> suspended;
  std::optional<Duration> image_build;
  std::optional<Duration> image_retained;
  std::uint32_t suspend_resume_cycles = 0;
  bool launched = false;
};

class Total {
 public:
  struct UnpricedEntry {
    std::string reason;
    CostPhase phase;
  };

  static Total from_items(const std::vector<LineItem>& items);

  // Everything that could be priced; for a lower bound this is not the total.
  const Decimal& floor() const noexcept { return floor_; }
  bool is_lower_bound() const noexcept { return !unpriced_.empty(); }
  const std::vector<UnpricedEntry>& unpriced() const noexcept { return unpriced_; }
  std::vector<std::string> unpriced_reasons() const;
  // Phase names of the unpriced entries, sorted by byte order, without repeats.
  std::vector<std::string> unpriced_phases() const;
  // The estimate's display, or "at least {}, plus {} unpriced ({})".
  std::string display() const;
  // "Total(floor={}, is_lower_bound={})": the floor's exact text, true or false.
  std::string repr() const;

 private:
  Decimal floor_;
  std::vector<UnpricedEntry> unpriced_;  // empty for an exact total
};

struct CostReport {
  std::string label;
  RateTable rates;
  std::vector<LineItem> items;
  std::optional<std::string> staleness;
  SizeClass size = SizeClass::default_class();

  Total total() const { return Total::from_items(items); }
  // No item is unpriced.
  bool complete() const;
  // At least one item carries a duration and every one that does is measured.
  bool fully_measured() const;
  std::vector<LineItem> priced() const;
  std::vector<LineItem> unpriced() const;
  core::Result<std::vector<LineItem>> by_phase(std::string_view name) const;
  std::string render() const;
  JsonValue to_json() const;
  // "CostReport(label={}, complete={}, fully_measured={})": the label quoted, true or false.
  std::string repr() const;
};

// Prices a plan. Fails on a size decimal_from_gb refuses (snapshot first, then image), or
// on figures too large for the exact decimal.
core::Result<CostReport> build_cost_report(SizeClass size, const CostPlan& plan, const RateTable& rates,
                                           const CivilDate& today, std::string label);

// The "size" object of a report's dictionary form.
JsonValue size_class_json(SizeClass size);

}  // namespace tarnwick::domain
