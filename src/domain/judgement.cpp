/*
 * Judges cost reports in two ways. Budget::check parses a dollar ceiling and a breach judgement,
 * then copies the report's total into a BudgetVerdict, whose render, to_json and repr all derive
 * breach and overage from floor and ceiling. ResidencyComparison::compare prices the same hold
 * twice, once running and once suspended with the given cycles, and keeps both reports with their
 * ratio. per_cycle and break_even_seconds recompute from the stored size and rates on each call,
 * and render needs both to succeed.
 */
#include "domain/judgement.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "domain/money.hpp"

namespace tarnwick::domain {

std::string_view name(OnBreach b) noexcept { return b == OnBreach::Warn ? "warn" : "abort"; }

// The text is trimmed before parsing, so " 1.50 " reads as 1.50. The scientific form is tried only
// when the plain parse fails and the text has an e or E, so "1e2" takes the second path. The error
// quotes the untrimmed text and carries the source of the last parse tried.
core::Result<Decimal> parse_dollar_figure(std::string_view text) {
  std::string_view trimmed = core::trim_white_space(text);
  auto value = Decimal::parse(trimmed);
  if (!value && trimmed.find_first_of("eE") != std::string_view::npos) value = Decimal::parse_scientific(trimmed);
  if (!value) {
    return core::fail(core::Error::invalid_arg(
                          fmt::format("{} is not a dollar figure: money arithmetic here is decimal end to end, so "
                                      "the value must read as a plain decimal like 1.50",
                                      core::quoted(text)))
                          .with_source(value.error().as_source()));
  }
  return *value;
}

core::Result<BudgetVerdict> Budget::check(const CostReport& report, std::string_view max_usd,
                                          std::string_view on_breach) {
  // Failures come in a fixed order: the ceiling text, then a negative ceiling, then the judgement,
  // so a bad ceiling hides a bad judgement. A ceiling of zero is accepted.
  auto ceiling = parse_dollar_figure(max_usd);
  if (!ceiling) return core::fail(ceiling.error());
  if (ceiling->is_negative())
    return core::fail(core::Error::invalid_arg(fmt::format("a budget cannot be negative: {}", max_usd)));
  OnBreach judgement;
  // Matching is exact and case-sensitive, so "Warn" or an empty string is refused rather than
  // defaulted.
  if (on_breach == "warn") {
    judgement = OnBreach::Warn;
  } else if (on_breach == "abort") {
    judgement = OnBreach::Abort;
  } else {
    return core::fail(core::Error::invalid_arg(fmt::format(
        "{} is not a judgement on a breach: it's \"warn\" or \"abort\", and there is no default, because a breach of "
        "a lower-bound total has already been exceeded by an unknown margin",
        core::quoted(on_breach))));
  }
  Total total = report.total();
  return BudgetVerdict{
      .unpriced_phases = total.unpriced_phases(),
      .floor = total.floor(),
      .max_usd = *ceiling,
      .on_breach = judgement,
  };
}

std::optional<Decimal> BudgetVerdict::overage() const {
  if (!breached()) return std::nullopt;
  // Both sides fit and have the same sign, so their difference fits.
  return *floor.sub(max_usd);
}

std::string BudgetVerdict::render() const {
  std::size_t n = unpriced_phases.size();
  std::string suffix;
  if (n > 0) {
    suffix = fmt::format(", and {} line(s) are unpriced ({}), so the true figure is larger by an unknown margin", n,
                         fmt::join(unpriced_phases, ", "));
  }
  std::string floor_text = format_usd(floor);
  // There are three outcomes: breached, within but a lower bound, and within exactly. When
  // breached, the overage is shown, prefixed with "at least" when lines are unpriced; a floor of
  // 12.50 against a ceiling of 10 reads "by $2.50". The within cases show the ceiling as the
  // caller wrote it rather than through format_usd.
  if (auto over = overage()) {
    return fmt::format("budget: the {} total ${} exceeds --max-cost ${} by {}${}{}", n > 0 ? "priced-floor" : "estimated",
                       floor_text, format_usd(max_usd), n > 0 ? "at least " : "", format_usd(*over), suffix);
  }
  if (n > 0) {
    return fmt::format("budget: the priced floor ${} is within --max-cost ${}, but that floor is a lower bound{}",
                       floor_text, max_usd.text(), suffix);
  }
  return fmt::format("budget: the estimated total ${} is within --max-cost ${}", floor_text, max_usd.text());
}

std::string BudgetVerdict::repr() const {
  return fmt::format("BudgetVerdict(basis={}, breached={}, aborts={})", core::quoted(basis()), breached(), aborts());
}

JsonValue BudgetVerdict::to_json() const {
  // overageAtLeastUsd is null unless the budget is breached, and the keys are emitted in this
  // fixed order.
  auto over = overage();
  return JsonValue::Object{
      {"basis", basis()},
      {"breached", breached()},
      {"maxUsd", max_usd.text()},
      {"onBreach", name(on_breach)},
      {"overageAtLeastUsd", over ? JsonValue(format_usd(*over)) : JsonValue()},
  };
}

core::Result<ResidencyComparison> ResidencyComparison::compare(SizeClass size, double hold_seconds,
                                                               std::uint32_t cycles, const RateTable& rates,
                                                               const CivilDate& today) {
  // The hold is converted once, and the same projected Duration feeds both plans, so the two
  // reports differ only in phase and cycles.
  auto span = core::seconds_to_duration_checked(hold_seconds, kCreditNote);
  if (!span) return core::fail(span.error());
  Duration hold = Duration::of(Provenance::Projected, *span);

  CostPlan running_plan;
  running_plan.running = hold;
  auto running = build_cost_report(size, running_plan, rates, today, "left running");
  if (!running) return core::fail(running.error());

  CostPlan suspended_plan;
  suspended_plan.suspended = hold;
  suspended_plan.suspend_resume_cycles = cycles;
  auto suspended = build_cost_report(size, suspended_plan, rates, today, "suspended");
  if (!suspended) return core::fail(suspended.error());

  // A failing division, such as one by a suspended floor of zero, is reported through checked
  // under this label.
  auto ratio = checked(running->total().floor().div(suspended->total().floor()), "the running/suspended ratio");
  if (!ratio) return core::fail(ratio.error());
  return ResidencyComparison(hold, std::move(*running), std::move(*suspended), rates, cycles, size, *ratio);
}

core::Result<Decimal> ResidencyComparison::per_cycle() const {
  auto g = decimal_from_gb(size_.baseline_gb());
  if (!g) return core::fail(g.error());
  auto both = checked(rates_.snapshot_read_gb.add(rates_.snapshot_write_gb), "the per-cycle rate");
  if (!both) return core::fail(both.error());
  return checked(g->mul(*both), "the per-cycle cost");
}

core::Result<Decimal> ResidencyComparison::break_even_seconds() const {
  // Every arithmetic step below reports its failure under the same label, "the break-even hold".
  auto fail_with = [](const DecimalError& e) { return core::fail(decimal_failure("the break-even hold", e)); };
  auto cycle = per_cycle();
  if (!cycle) return core::fail(cycle.error());
  auto g = decimal_from_gb(size_.baseline_gb());
  if (!g) return core::fail(g.error());
  auto v = decimal_from_gb(size_.baseline_vcpu());
  if (!v) return core::fail(v.error());

  // r: dollars per second running; s: dollars per second of snapshot storage.
  auto vr = v->mul(rates_.vcpu_second);
  if (!vr) return fail_with(vr.error());
  auto gr = g->mul(rates_.gb_second);
  if (!gr) return fail_with(gr.error());
  auto r = vr->add(*gr);
  if (!r) return fail_with(r.error());
  auto gs = g->mul(rates_.storage_gb_month);
  if (!gs) return fail_with(gs.error());
  auto s = gs->div(seconds_per_month());
  if (!s) return fail_with(s.error());
  Decimal m = Duration::of(Provenance::Projected, rates_.minimum_retention).decimal_seconds();

  // While the minimum retention governs storage, a suspension costs the cycle plus m * s.
  auto ms = m.mul(*s);
  if (!ms) return fail_with(ms.error());
  auto fixed = cycle->add(*ms);
  if (!fixed) return fail_with(fixed.error());
  auto t = fixed->div(*r);
  if (!t) return fail_with(t.error());
  if (!(*t > m)) return *t;
  // Past the minimum, storage is billed for the actual span.
  auto margin = r->sub(*s);
  if (!margin) return fail_with(margin.error());
  auto beyond = cycle->div(*margin);
  if (!beyond) return fail_with(beyond.error());
  return *beyond;
}

core::Result<std::string> ResidencyComparison::render() const {
  auto cycle = per_cycle();
  if (!cycle) return core::fail(cycle.error());
  auto even = break_even_seconds();
  if (!even) return core::fail(even.error());
  // The ratio is shown to one decimal place and the break-even to whole seconds, while both values
  // stay at full precision outside this text.
  return fmt::format(
      "{} held {}\n"
      "  running:   {}\n"
      "  suspended: {} ({} cycle(s) included)\n"
      "  ratio:     {}x cheaper suspended\n"
      "  per cycle: {} — break-even hold {}s, so avoid churn rather than residency",
      size_.describe(), hold_.display(), running_.total().display(), suspended_.total().display(), cycles_,
      ratio_.round_dp(1).text(), EstimatedUsd{*cycle}.display(), even->round_dp(0).text());
}

std::string ResidencyComparison::display() const {
  auto text = render();
  if (!text) return fmt::format("<unrenderable comparison: {}>", text.error().message());
  return std::move(*text);
}

}  // namespace tarnwick::domain
