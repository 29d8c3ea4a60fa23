/*
 * Prices a cost plan as line items, each tied to a lifecycle phase and, when priced, a billing
 * line, and turns them into text and JSON. build_cost_report converts the plan's sizes to decimals
 * and builds items in a fixed phase order through storage_item, transfer_item and running_item. It
 * stops at the first failed figure. Total folds the items into a priced floor plus a list of
 * unpriced entries. CostReport derives its completeness, filtering, rendering and dictionary form
 * from its items on each call, recomputing the total every time.
 */
#include "domain/report.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::domain {
namespace {

// Attached to the image-build item, whose amount is always Unpriced.
constexpr std::string_view kImageBuildNote = "unknown, not zero — see docs/PLATFORM.md, 'Not published'";
// Appended to the launch item's note, after its "N x G GB" text.
constexpr std::string_view kLaunchSuffix =
    "; 'launch or resume' shares one rate, and which snapshot a launch reads is undocumented";

// "{:<n}" by characters, not bytes.
std::string pad(std::string text, std::size_t width) {
  // Counts Unicode scalars: next_scalar advances pos past one whole sequence. For example,
  // "résumé" is 8 bytes but 6 scalars, so a width of 14 appends 8 spaces. Text already at or past
  // the width is returned unchanged and never cut.
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    core::next_scalar(text, pos);
    ++chars;
  }
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

core::Result<LineItem> storage_item(CostPhase phase, const Decimal& gb, const Duration& held_for,
                                    const RateTable& rates) {
  // The plan's own duration and the rate table's minimum are compared in seconds. The larger one
  // is billed, so a 3-day hold against a 30-day minimum is billed as 30 days.
  Decimal minimum = Duration::of(Provenance::Projected, rates.minimum_retention).decimal_seconds();
  Decimal held = held_for.decimal_seconds();
  const Decimal& billed = minimum > held ? minimum : held;
  // GB-seconds are scaled to GB-months before the monthly rate applies. Each step goes through
  // checked, so an overflow fails with a message naming the figure rather than producing a wrong
  // amount.
  auto gb_seconds = checked(gb.mul(billed), "the stored GB-seconds");
  if (!gb_seconds) return core::fail(gb_seconds.error());
  auto quantity = checked(gb_seconds->div(seconds_per_month()), "the stored GB-months");
  if (!quantity) return core::fail(quantity.error());
  auto usd = checked(quantity->mul(rates.storage_gb_month), "the storage amount");
  if (!usd) return core::fail(usd.error());
  // The note reports the real time held. The extra clause below is added only when the minimum
  // won.
  std::string note = fmt::format("{} GB held {}", gb.normalized().text(), held_for.display());
  if (minimum > held) {
    // Integer division: the minimum is shown as whole days, while the bracketed seconds are exact.
    note += fmt::format("; billed {}-day minimum retention ({}s) instead", rates.minimum_retention.seconds / 86400,
                        minimum.text());
  }
  return LineItem{
      .duration = held_for,
      .unit = "GB-months",
      .note = std::move(note),
      .amount = EstimatedUsd{*usd},
      .quantity = *quantity,
      .line = BillingLine::SnapshotStorage,
      .phase = phase,
  };
}

core::Result<LineItem> transfer_item(CostPhase phase, BillingLine line, std::uint32_t events, const Decimal& gb,
                                     std::string_view suffix, const RateTable& rates) {
  // Quantity is size times count; for example, 3 suspend cycles of 2 GB give 6 GB.
  auto quantity = checked(gb.mul(Decimal::from_uint(events)), "the transferred GB");
  if (!quantity) return core::fail(quantity.error());
  // Only SnapshotWrite takes the write rate; every other line given here is priced at the read
  // rate.
  const Decimal& rate = line == BillingLine::SnapshotWrite ? rates.snapshot_write_gb : rates.snapshot_read_gb;
  auto usd = checked(quantity->mul(rate), "the transfer amount");
  if (!usd) return core::fail(usd.error());
  return LineItem{
      .duration = std::nullopt,
      .unit = "GB",
      .note = fmt::format("{} x {} GB{}", events, gb.normalized().text(), suffix),
      .amount = EstimatedUsd{*usd},
      .quantity = *quantity,
      .line = line,
      .phase = phase,
  };
}

core::Result<LineItem> running_item(BillingLine line, const Decimal& per_second_quantity, const Duration& running,
                                    const Decimal& rate, std::string unit, std::string note) {
  // A per-second amount, such as 2 vCPU or 4 GB, times the running seconds. The line picks only
  // the labels in error messages; the unit, note and rate come from the caller.
  auto quantity = checked(per_second_quantity.mul(running.decimal_seconds()),
                          line == BillingLine::Vcpu ? "the vCPU-seconds" : "the GB-seconds");
  if (!quantity) return core::fail(quantity.error());
  auto usd = checked(quantity->mul(rate), line == BillingLine::Vcpu ? "the vCPU amount" : "the memory amount");
  if (!usd) return core::fail(usd.error());
  return LineItem{
      .duration = running,
      .unit = std::move(unit),
      .note = std::move(note),
      .amount = EstimatedUsd{*usd},
      .quantity = *quantity,
      .line = line,
      .phase = CostPhase::Running,
  };
}

}  // namespace

// Relies on the enum values being 0 to 6 in the same order as kCostPhaseNames. A value outside the
// array yields "image-build".
std::string_view name(CostPhase p) noexcept {
  auto i = static_cast<std::size_t>(p);
  return i < kCostPhaseNames.size() ? kCostPhaseNames[i] : "image-build";
}

// Linear, exact and case-sensitive match. The found index is cast back to the enum, which holds
// because the enum values equal the array positions.
std::optional<CostPhase> cost_phase_from_name(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kCostPhaseNames.size(); ++i)
    if (kCostPhaseNames[i] == text) return static_cast<CostPhase>(i);
  return std::nullopt;
}

std::string_view name(BillingLine l) noexcept {
  auto i = static_cast<std::size_t>(l);
  // Relies on the BillingLine values 0 to 4 matching kBillingLineNames; an out-of-range value
  // yields "vcpu".
  return i < kBillingLineNames.size() ? kBillingLineNames[i] : "vcpu";
}

std::string LineItem::display_quantity() const { return quantity.round_dp(6).normalized().text(); }

std::string LineItem::display() const {
  // Widths 14 and 26 line up the columns of render's item list; pad never truncates, so a longer
  // field shifts the rest of its line.
  std::string out = pad(std::string(name(phase)), 14);
  out += ' ';
  out += pad(fmt::format("{} {}", display_quantity(), unit), 26);
  out += ' ';
  out += amount.display();
  if (!note.empty()) out += fmt::format("  [{}]", note);
  return out;
}

JsonValue LineItem::to_json() const {
  JsonValue::Object amount_json;
  // An amount is either an estimate or unpriced, so the else branch can dereference unpriced().
  if (auto e = amount.estimate()) {
    amount_json = {{"kind", "estimated-usd"}, {"usd", e->usd.text()}};
  } else {
    amount_json = {{"kind", "unpriced"}, {"reason", amount.unpriced()->reason}};
  }
  JsonValue duration_json;
  // An item with no duration, such as a transfer, gets a JSON null under "duration".
  if (duration) {
    duration_json = JsonValue::Object{{"provenance", name(duration->provenance())},
                                      {"seconds", duration->seconds_float()}};
  }
  return JsonValue::Object{
      {"amount", std::move(amount_json)},
      {"duration", std::move(duration_json)},
      {"line", line ? JsonValue(name(*line)) : JsonValue()},
      {"note", note},
      {"phase", name(phase)},
      {"quantity", quantity.text()},
      {"unit", unit},
  };
}

std::string LineItem::repr() const {
  return fmt::format("LineItem(phase={}, unit={}, amount={})", core::quoted(name(phase)), core::quoted(unit),
                     core::quoted(amount.kind()));
}

Total Total::from_items(const std::vector<LineItem>& items) {
  Total t;
  for (const auto& item : items) {
    // Unpriced items add nothing to the floor; each one adds an entry, so two unpriced items of
    // one phase give two entries.
    if (auto e = item.amount.estimate()) {
      // A sum of figures that each fit cannot lose its whole part in any report this
      // model builds; should it ever, the fractional digits give way (rounded), never
      // the whole part, and the largest representable floor is kept.
      auto sum = t.floor_.add(e->usd);
      // A failed add leaves the floor as it was.
      if (sum) t.floor_ = *sum;
    } else {
      t.unpriced_.push_back({item.amount.unpriced()->reason, item.phase});
    }
  }
  return t;
}

// One reason per unpriced entry, in item order, with repeats kept.
std::vector<std::string> Total::unpriced_reasons() const {
  std::vector<std::string> out;
  out.reserve(unpriced_.size());
  for (const auto& u : unpriced_) out.push_back(u.reason);
  return out;
}

std::vector<std::string> Total::unpriced_phases() const {
  std::vector<std::string> out;
  for (const auto& u : unpriced_) out.emplace_back(name(u.phase));
  std::sort(out.begin(), out.end());
  // unique removes only adjacent repeats, which is why the sort comes first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Total::display() const {
  std::string floor_text = EstimatedUsd{floor_}.display();
  if (unpriced_.empty()) return floor_text;
  auto phases = unpriced_phases();
  // The count is of entries while the list is of distinct phases. For example, two unpriced
  // image-build items give "plus 2 unpriced (image-build)".
  return fmt::format("at least {}, plus {} unpriced ({})", floor_text, unpriced_.size(), fmt::join(phases, ", "));
}

std::string Total::repr() const {
  return fmt::format("Total(floor={}, is_lower_bound={})", floor_.text(), is_lower_bound());
}

std::string CostReport::repr() const {
  return fmt::format("CostReport(label={}, complete={}, fully_measured={})", core::quoted(label), complete(),
                     fully_measured());
}

bool CostReport::complete() const {
  // All of an empty item list are estimates, so a report with no items counts as complete.
  return std::all_of(items.begin(), items.end(), [](const LineItem& i) { return i.amount.is_estimate(); });
}

bool CostReport::fully_measured() const {
  // Items without a duration are ignored; without any timed item the answer is false, so an empty
  // report is not fully measured.
  bool any = false;
  for (const auto& i : items) {
    if (!i.duration) continue;
    if (!i.duration->is_measured()) return false;
    any = true;
  }
  return any;
}

std::vector<LineItem> CostReport::priced() const {
  std::vector<LineItem> out;
  for (const auto& i : items)
    if (i.amount.is_estimate()) out.push_back(i);
  return out;
}

std::vector<LineItem> CostReport::unpriced() const {
  std::vector<LineItem> out;
  for (const auto& i : items)
    if (!i.amount.is_estimate()) out.push_back(i);
  return out;
}

// An unknown name is an invalid-argument error listing every phase name. A known phase with no
// items gives an empty list.
core::Result<std::vector<LineItem>> CostReport::by_phase(std::string_view phase_name) const {
  auto phase = cost_phase_from_name(phase_name);
  if (!phase) {
    return core::fail(core::Error::invalid_arg(fmt::format("{} is not a cost phase; the phases are {}",
                                                           core::quoted(phase_name),
                                                           fmt::join(kCostPhaseNames, ", "))));
  }
  std::vector<LineItem> out;
  for (const auto& i : items)
    if (i.phase == *phase) out.push_back(i);
  return out;
}

std::string CostReport::render() const {
  std::string out = fmt::format("{} — {}\n", label, size.describe());
  out += fmt::format("dollars are estimates derived from published {} rates (retrieved {}); only Cost Explorer "
                     "knows the bill\n",
                     rates.region.name(), rates.retrieved.iso());
  // The warning line appears only when the rate table reported staleness for the build date.
  if (staleness) out += fmt::format("WARNING: {}\n", *staleness);
  for (const auto& i : items) out += fmt::format("  {}\n", i.display());
  out += fmt::format("total: {}", total().display());
  return out;
}

JsonValue size_class_json(SizeClass size) {
  return JsonValue::Object{
      {"baselineMib", static_cast<std::int64_t>(size.baseline_mib())},
      {"baselineVcpu", size.baseline_vcpu()},
      {"describe", size.describe()},
      {"headroomMib", static_cast<std::int64_t>(size.headroom_mib())},
      {"peakMib", static_cast<std::int64_t>(size.peak_mib())},
      {"peakVcpu", size.peak_vcpu()},
  };
}

JsonValue CostReport::to_json() const {
  JsonValue::Array items_json;
  items_json.reserve(items.size());
  for (const auto& i : items) items_json.push_back(i.to_json());
  // Computed once so the three total fields describe the same fold.
  Total t = total();
  return JsonValue::Object{
      {"complete", complete()},
      {"estimated", true},
      {"fullyMeasured", fully_measured()},
      {"items", std::move(items_json)},
      {"label", label},
      {"rates", JsonValue::Object{{"region", rates.region.name()},
                                  {"retrieved", rates.retrieved.iso()},
                                  {"sourceUrl", rates.source}}},
      {"size", size_class_json(size)},
      {"staleness", staleness ? JsonValue(*staleness) : JsonValue()},
      {"total", JsonValue::Object{{"isLowerBound", t.is_lower_bound()},
                                  {"priced", t.floor().text()},
                                  {"render", t.display()}}},
  };
}

core::Result<CostReport> build_cost_report(SizeClass size, const CostPlan& plan, const RateTable& rates,
                                           const CivilDate& today, std::string label) {
  // Without an explicit snapshot size the size class's baseline GB is used. A size decimal_from_gb
  // refuses fails here, before any item exists.
  auto snapshot_gb = decimal_from_gb(plan.snapshot_gb ? *plan.snapshot_gb : size.baseline_gb());
  if (!snapshot_gb) return core::fail(snapshot_gb.error());
  std::optional<Decimal> image_gb;
  if (plan.image_gb) {
    auto g = decimal_from_gb(*plan.image_gb);
    if (!g) return core::fail(g.error());
    image_gb = *g;
  }

  std::vector<LineItem> items;
  std::optional<core::Error> failure;
  // Keeps only the first failure. Items computed after it are discarded, and the whole build fails
  // once every phase has run.
  auto add = [&](core::Result<LineItem> item) {
    if (failure) return;
    if (!item) {
      failure = item.error();
      return;
    }
    items.push_back(std::move(*item));
  };

  // Pushed directly rather than through add, since a literal item cannot fail. It appears whenever
  // an image size or a build time is planned; without a build time its quantity is a zero decimal.
  if (image_gb || plan.image_build) {
    items.push_back(LineItem{
        .duration = plan.image_build,
        .unit = plan.image_build ? "seconds" : "seconds (untimed)",
        .note = std::string(kImageBuildNote),
        .amount = Unpriced{std::string(kImageBuildUnpricedReason)},
        .quantity = plan.image_build ? plan.image_build->decimal_seconds() : Decimal(),
        .line = std::nullopt,
        .phase = CostPhase::ImageBuild,
    });
  }
  if (image_gb) {
    // Without a stated retention the image is held for the rate table's minimum, so it is billed
    // exactly that minimum.
    Duration retained = plan.image_retained ? *plan.image_retained : rates.minimum_retention_duration();
    add(storage_item(CostPhase::ImageStorage, *image_gb, retained, rates));
  }
  if (plan.launched) {
    // One read of the image when there is one, otherwise of the snapshot.
    add(transfer_item(CostPhase::Launch, BillingLine::SnapshotRead, 1, image_gb ? *image_gb : *snapshot_gb,
                      kLaunchSuffix, rates));
  }
  if (plan.running) {
    // The vCPU count goes through the same conversion as the sizes; a refusal returns at once
    // instead of through add.
    auto vcpu = decimal_from_gb(size.baseline_vcpu());
    if (!vcpu) return core::fail(vcpu.error());
    auto gb = decimal_from_gb(size.baseline_gb());
    if (!gb) return core::fail(gb.error());
    add(running_item(BillingLine::Vcpu, *vcpu, *plan.running, rates.vcpu_second, "vCPU-seconds",
                     fmt::format("{} vCPU baseline", vcpu->text())));
    add(running_item(BillingLine::Memory, *gb, *plan.running, rates.gb_second, "GB-seconds",
                     fmt::format("{} GB baseline, billed separately from vCPU", gb->text())));
  }
  // Suspended time is billed as snapshot storage with the same minimum retention rule as the
  // image.
  if (plan.suspended) add(storage_item(CostPhase::Suspended, *snapshot_gb, *plan.suspended, rates));
  if (plan.suspend_resume_cycles > 0) {
    // Each cycle writes the snapshot on suspend and reads it on resume, so both lines carry the
    // same count and size.
    add(transfer_item(CostPhase::Suspend, BillingLine::SnapshotWrite, plan.suspend_resume_cycles, *snapshot_gb, "",
                      rates));
    add(transfer_item(CostPhase::Resume, BillingLine::SnapshotRead, plan.suspend_resume_cycles, *snapshot_gb, "",
                      rates));
  }
  if (failure) return core::fail(std::move(*failure));

  CostReport report{
      .label = std::move(label),
      .rates = rates,
      .items = std::move(items),
      .staleness = rates.staleness(today),
      .size = size,
  };
  // The floor must be representable whole: a sum that overflows is refused here rather
  // than shown short.
  Decimal floor;
  // The sum only proves the floor fits; it is then dropped, and total() recomputes it from the
  // items.
  for (const auto& i : report.items) {
    if (auto e = i.amount.estimate()) {
      auto sum = checked(floor.add(e->usd), "the report's total");
      if (!sum) return core::fail(sum.error());
      floor = *sum;
    }
  }
  return report;
}

}  // namespace tarnwick::domain
