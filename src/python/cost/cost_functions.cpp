/*
 * Defines the module-level cost functions: pricing an observed run or a projected plan, checking a
 * report against a budget, comparing running with suspended, and listing the cost model's
 * constants. Each function with arguments has a struct whose `params` names its Python parameters;
 * the binding fills the struct and passes it to the body. `run_report` and `estimate_run` build a
 * `CostPlan` from their own span arguments plus a shared tail of keywords, then both pass through
 * `priced`. `priced` raises a plan error first, then builds the report with today's UTC date and
 * wraps it. `cost_function_defs` exposes the table as a `PyMethodDef` span.
 */
#include "python/cost/cost_functions.hpp"

#include <map>
#include <optional>
#include <string>

#include "domain/judgement.hpp"
#include "domain/plans.hpp"
#include "domain/rates.hpp"
#include "domain/report.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/cost/cost_classes.hpp"
#include "python/cost/cost_values.hpp"

namespace tarnwick::python {
namespace {

// The `rates` argument: None or absent is the pinned table; otherwise a copy of the caller's.
struct Rates {
  // The pinned default covers the case where the keyword is absent and `from_py` is never called.
  domain::RateTable table = domain::RateTable::pinned();
};

// An explicit None is reset to the pinned table. Any other object must convert through the
// header's `RateTable` `from_py`, which copies its value; otherwise conversion fails with `false`.
bool from_py(PyObject* obj, const char* name, Rates& out, Adl) {
  if (obj == Py_None) {
    out.table = domain::RateTable::pinned();
    return true;
  }
  return from_py(obj, name, out.table, Adl{});
}

// Plan errors are checked before building the report, so a bad plan never reaches
// `build_cost_report`. Today's date is read here, which fixes the report's staleness at build
// time.
PyObject* priced(domain::SizeClass size, const core::Result<domain::CostPlan>& plan, const domain::RateTable& rates,
                 std::string label) {
  if (!plan) return raise_error(plan.error());
  auto report = domain::build_cost_report(size, *plan, rates, utc_today(), std::move(label));
  if (!report) return raise_error(report.error());
  return cost_report_into_py(*report);
}

// What both plans take after their spans: the cycles, the snapshot, whether the VM was
// launched, the label and the rates.
struct PlanTailArgs {
  // With no keyword given, the plan counts zero suspend/resume cycles.
  std::uint32_t suspend_resume_cycles = 0;
  std::optional<double> snapshot_gb;
  std::optional<bool> launched;
  std::optional<std::string> label;
  Rates rates;
  using A = PlanTailArgs;
  static constexpr auto params = arguments(
      keyword("suspend_resume_cycles", &A::suspend_resume_cycles, "..."), keyword("snapshot_gb", &A::snapshot_gb),
      keyword("launched", &A::launched), keyword("label", &A::label), keyword("rates", &A::rates));
};

// The plan priced at the tail's rates, labelled with the tail's label or `label`.
PyObject* priced(domain::SizeClass size, const core::Result<domain::CostPlan>& plan, PlanTailArgs&& tail,
                 const char* label) {
  // A caller's label wins; otherwise the fixed name is used, for example "run" for `run_report`.
  // The tail is moved from, so it must not be read after this call.
  return priced(size, plan, tail.rates.table, tail.label ? std::move(*tail.label) : std::string(label));
}

// ---- run_report ----

struct RunReportArgs {
  // `size` is required, so the default only gives the member a value before parsing overwrites it.
  domain::SizeClass size = domain::SizeClass::default_class();
  // Each span is optional and left empty when not passed; `run_plan` decides what an empty span
  // means.
  std::optional<domain::Duration> running;
  std::optional<domain::Duration> suspended;
  std::optional<domain::Duration> image_build;
  std::optional<double> image_gb;
  std::optional<domain::Duration> image_retained;
  PlanTailArgs tail;
  using A = RunReportArgs;
  static constexpr auto params =
      arguments(required("size", &A::size), keyword("running", &A::running), keyword("suspended", &A::suspended),
                keyword("image_build", &A::image_build), keyword("image_gb", &A::image_gb),
                keyword("image_retained", &A::image_retained), group(&A::tail));
};

// `run_plan` takes `Duration` spans that carry their own provenance, unlike `estimate_plan`, whose
// plain seconds are all projected.
PyObject* run_report_body(PyObject*, RunReportArgs&& a) {
  const PlanTailArgs& t = a.tail;
  core::Result<domain::CostPlan> plan = domain::run_plan(a.running, a.suspended, a.image_build, a.image_gb,
                                                         a.image_retained, t.suspend_resume_cycles, t.snapshot_gb,
                                                         t.launched);
  return priced(a.size, plan, std::move(a.tail), "run");
}

// ---- estimate_run ----

struct EstimateRunArgs {
  // Both spans default to 0.0 seconds, so a call with only `size` prices a plan with no running or
  // suspended time.
  domain::SizeClass size = domain::SizeClass::default_class();
  double running_seconds = 0.0;
  double suspended_seconds = 0.0;
  std::optional<double> image_gb;
  std::optional<double> image_retained_seconds;
  PlanTailArgs tail;
  using A = EstimateRunArgs;
  static constexpr auto params = arguments(
      required("size", &A::size), keyword("running_seconds", &A::running_seconds, "0.0"),
      keyword("suspended_seconds", &A::suspended_seconds, "0.0"), keyword("image_gb", &A::image_gb),
      keyword("image_retained_seconds", &A::image_retained_seconds), group(&A::tail));
};

PyObject* estimate_run_body(PyObject*, EstimateRunArgs&& a) {
  const PlanTailArgs& t = a.tail;
  auto plan = domain::estimate_plan(a.running_seconds, a.suspended_seconds, a.image_gb, a.image_retained_seconds,
                                    t.suspend_resume_cycles, t.snapshot_gb, t.launched);
  return priced(a.size, plan, std::move(a.tail), "estimate");
}

// ---- check_budget ----

struct CheckBudgetArgs {
  // `CostReport` needs a value before parsing, so the member starts as an empty report with pinned
  // rates and the default class. `report` is required, so the caller's copy always replaces it.
  domain::CostReport report{.label = {},
                            .rates = domain::RateTable::pinned(),
                            .items = {},
                            .staleness = {},
                            .size = domain::SizeClass::default_class()};
  std::string max_usd;
  std::string on_breach;
  static constexpr auto params =
      arguments(required("report", &CheckBudgetArgs::report), required("max_usd", &CheckBudgetArgs::max_usd),
                required("on_breach", &CheckBudgetArgs::on_breach));
};

PyObject* check_budget_body(PyObject*, CheckBudgetArgs&& a) {
  // The ceiling stays text until `Budget::check` reads it, and the breach policy is checked there.
  // A bad ceiling or policy is raised as a Python exception.
  auto verdict = domain::Budget::check(a.report, a.max_usd, a.on_breach);
  if (!verdict) return raise_error(verdict.error());
  return budget_verdict_into_py(*verdict);
}

// ---- compare_residency ----

struct CompareResidencyArgs {
  domain::SizeClass size = domain::SizeClass::default_class();
  double hold_seconds = 0;
  // One cycle by default, so a plain comparison includes one suspend and one resume on the
  // suspended side.
  std::uint32_t cycles = 1;
  Rates rates;
  using A = CompareResidencyArgs;
  static constexpr auto params = arguments(required("size", &A::size), required("hold_seconds", &A::hold_seconds),
                                           optional("cycles", &A::cycles, "..."), keyword("rates", &A::rates));
};

// Today's date is passed so the two reports inside the comparison carry the staleness as of this
// call.
PyObject* compare_residency_body(PyObject*, CompareResidencyArgs&& a) {
  auto comparison =
      domain::ResidencyComparison::compare(a.size, a.hold_seconds, a.cycles, a.rates.table,
                                           utc_today());
  if (!comparison) return raise_error(comparison.error());
  return residency_into_py(*comparison);
}

// ---- cost_constants, build_unpriced_reason ----

template <class Names>
std::vector<std::string> names_of(const Names& names) {
  // Copies a name list into strings so `to_py` can convert it as a list.
  return std::vector<std::string>(names.begin(), names.end());
}

// Keyed by baseline MiB, which orders the classes smallest first.
PyObject* size_classes_dict() {
  // `std::map` orders by key, so the resulting dict lists classes by ascending baseline; a second
  // class with an equal baseline would be dropped by `emplace`.
  std::map<std::uint32_t, std::string> classes;
  for (domain::SizeClass s : domain::SizeClass::all()) classes.emplace(s.baseline_mib(), s.describe());
  return to_py(classes);
}

// Money-like constants cross as decimal text; the size classes are added after the builder because
// they come from a separate dict.
PyObject* cost_constants_body(PyObject*) {
  std::vector<std::string> provenances = {std::string(domain::name(domain::Provenance::Measured)),
                                          std::string(domain::name(domain::Provenance::Projected))};
  DictBuilder d;
  d.add("secondsPerMonth", domain::seconds_per_month().text())
      .add("hoursPerMonth", domain::hours_per_month().text())
      .add("staleAfterDays", domain::kStaleAfterDays)
      .add("minimumRetentionSeconds", domain::RateTable::pinned().minimum_retention_seconds())
      .add("provenances", provenances)
      .add("phases", names_of(domain::kCostPhaseNames))
      .add("billingLines", names_of(domain::kBillingLineNames));
  // A null from `finish` means building failed, and the Python error is left set for the caller.
  PyObject* dict = d.finish();
  if (!dict) return nullptr;
  PyObject* sizes = size_classes_dict();
  // A null `sizes` counts as failure. `PyDict_SetItemString` does not take over the reference, so
  // `sizes` is released either way, and on failure the partly built dict is released too.
  int rc = sizes ? PyDict_SetItemString(dict, "sizeClasses", sizes) : -1;
  Py_XDECREF(sizes);
  if (rc < 0) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// Returns the same reason text the domain attaches to image-build lines.
PyObject* build_unpriced_reason_body(PyObject*) { return to_py(domain::kImageBuildUnpricedReason); }

constexpr Member kFunctions[] = {
    method<build_unpriced_reason_body>(
        "build_unpriced_reason", "Why the server-side image build has no price: the note on every image-build line."),
    method<check_budget_body, CheckBudgetArgs>(
        "check_budget",
        "Judges a report's total against a dollar ceiling written as decimal text (\"1.50\"); on_breach is \"warn\" "
        "or \"abort\", with no default."),
    method<compare_residency_body, CompareResidencyArgs>(
        "compare_residency",
        "What a VM costs left running versus suspended for hold_seconds of wall time, with cycles suspend/resume "
        "pairs (one by default)."),
    method<cost_constants_body>("cost_constants", "The cost model's documented constants and vocabularies."),
    method<estimate_run_body, EstimateRunArgs>("estimate_run", "Prices a plan; every span is projected."),
    method<run_report_body, RunReportArgs>(
        "run_report", "Prices a run that happened; each span is a Duration that says how it is known."),
};

}  // namespace

// Entries come from `kFunctions` through `module_functions`, which builds the definitions the
// module registers.
std::span<PyMethodDef> cost_function_defs() { return module_functions<kFunctions>(); }

}  // namespace tarnwick::python
