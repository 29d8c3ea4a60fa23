/*
 * Implements the six cost-model functions that Python calls: pricing a run that happened, pricing
 * a projected estimate, checking a report against a budget, comparing a running VM with a
 * suspended one, and returning the model's constants and the image-build unpriced reason. Each
 * fastcall function is declared by Param arrays and an ArgSpec whose parameter order fixes the
 * slot indices its body reads. Each body extracts every argument, stops at the first failed
 * extraction, calls one domain function and turns a Result error into a Python exception through
 * raise_error. run_report and estimate_run differ only in how the plan is built, and both finish
 * in priced.
 */
#include "python/cost_functions.hpp"

#include <map>
#include <optional>
#include <string>

#include "domain/judgement.hpp"
#include "domain/plans.hpp"
#include "domain/rates.hpp"
#include "domain/report.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/cost_classes.hpp"
#include "python/cost_values.hpp"
#include "python/exceptions.hpp"

namespace tarnwick::python {
namespace {

// A count argument: absent gives `absent`; otherwise an int from 0 to 2^32 - 1.
bool extract_count(PyObject* obj, const char* name, std::uint32_t& out, std::uint32_t absent) {
  // A null slot means the caller omitted the argument. Anything passed, None included, goes to
  // extract_u32 for conversion and range checking.
  if (!obj) {
    out = absent;
    return true;
  }
  return extract_u32(obj, name, out);
}

// A float argument with a default when absent.
bool extract_f64_or(PyObject* obj, const char* name, double& out, double absent) {
  // As with extract_count, only omission takes the default; an explicit None is handed to
  // extract_f64.
  if (!obj) {
    out = absent;
    return true;
  }
  return extract_f64(obj, name, out);
}

// None or absent gives the pinned table; otherwise a copy of the caller's.
bool extract_rates(PyObject* obj, domain::RateTable& out) {
  // Unlike the count helpers, an explicit None also selects the pinned table. The caller's table
  // is copied into out, so the report is priced from a value this call owns.
  if (!obj || obj == Py_None) {
    out = domain::RateTable::pinned();
    return true;
  }
  const domain::RateTable* r = extract_value<RateTableClass>(obj, "rates");
  if (!r) return false;
  out = *r;
  return true;
}

// The plan's error is checked first, so a plan the domain rejects is reported before any rate is
// applied. The report is dated with utc_today, and the label is moved into it.
PyObject* priced(domain::SizeClass size, const core::Result<domain::CostPlan>& plan, const domain::RateTable& rates,
                 std::string label) {
  if (!plan) return raise_error(plan.error());
  auto report = domain::build_cost_report(size, *plan, rates, utc_today(), std::move(label));
  if (!report) return raise_error(report.error());
  return cost_report_into_py(*report);
}

// ---- run_report ----

constexpr Param kSizeParam[] = {{"size", true}};
// These names follow "size" in slot order, so running is slots[1] and rates is slots[10].
// Reordering this array means renumbering every slots index in run_report_body.
constexpr Param kRunKw[] = {
    {"running", false},  {"suspended", false},   {"image_build", false}, {"image_gb", false},
    {"image_retained", false}, {"suspend_resume_cycles", false}, {"snapshot_gb", false}, {"launched", false},
    {"label", false},    {"rates", false},
};
constexpr ArgSpec kRunReport = {"run_report", nullptr, kSizeParam, kRunKw};

// Every span is an optional Duration, so each one carries its own provenance. Suspend/resume
// cycles default to 0 and the label defaults to "run".
PyObject* run_report_body(PyObject*, const Slots& slots) {
  const domain::SizeClass* size = extract_value<SizeClassClass>(slots[0], "size");
  if (!size) return nullptr;
  std::optional<domain::Duration> running, suspended, image_build, image_retained;
  std::optional<double> image_gb, snapshot_gb;
  std::uint32_t cycles = 0;
  std::optional<bool> launched;
  std::optional<std::string> label;
  domain::RateTable rates = domain::RateTable::pinned();
  // The chain short-circuits, so the first bad argument's error is the one raised and later slots
  // are not read.
  if (!extract_opt_duration(slots[1], "running", running) || !extract_opt_duration(slots[2], "suspended", suspended) ||
      !extract_opt_duration(slots[3], "image_build", image_build) ||
      !extract_opt_f64(slots[4], "image_gb", image_gb) ||
      !extract_opt_duration(slots[5], "image_retained", image_retained) ||
      !extract_count(slots[6], "suspend_resume_cycles", cycles, 0) ||
      !extract_opt_f64(slots[7], "snapshot_gb", snapshot_gb) || !extract_opt_bool(slots[8], "launched", launched) ||
      !extract_opt_str(slots[9], "label", label) || !extract_rates(slots[10], rates)) {
    return nullptr;
  }
  // Which of these optional inputs a run must have, and how they combine, is decided by run_plan.
  // Its error reaches Python through priced.
  core::Result<domain::CostPlan> plan =
      domain::run_plan(running, suspended, image_build, image_gb, image_retained, cycles, snapshot_gb, launched);
  return priced(*size, plan, rates, label ? std::move(*label) : std::string("run"));
}

// ---- estimate_run ----

constexpr Param kEstimateKw[] = {
    {"running_seconds", false}, {"suspended_seconds", false}, {"image_gb", false},
    {"image_retained_seconds", false}, {"suspend_resume_cycles", false}, {"snapshot_gb", false},
    {"launched", false}, {"label", false}, {"rates", false},
};
constexpr ArgSpec kEstimateRun = {"estimate_run", nullptr, kSizeParam, kEstimateKw};

PyObject* estimate_run_body(PyObject*, const Slots& slots) {
  const domain::SizeClass* size = extract_value<SizeClassClass>(slots[0], "size");
  if (!size) return nullptr;
  // Running and suspended seconds are plain doubles defaulting to 0.0 rather than optionals. The
  // other inputs stay optional, and retained time is raw seconds instead of a Duration.
  double running = 0, suspended = 0;
  std::optional<double> image_gb, retained, snapshot_gb;
  std::uint32_t cycles = 0;
  std::optional<bool> launched;
  std::optional<std::string> label;
  domain::RateTable rates = domain::RateTable::pinned();
  if (!extract_f64_or(slots[1], "running_seconds", running, 0.0) ||
      !extract_f64_or(slots[2], "suspended_seconds", suspended, 0.0) ||
      !extract_opt_f64(slots[3], "image_gb", image_gb) ||
      !extract_opt_f64(slots[4], "image_retained_seconds", retained) ||
      !extract_count(slots[5], "suspend_resume_cycles", cycles, 0) ||
      !extract_opt_f64(slots[6], "snapshot_gb", snapshot_gb) || !extract_opt_bool(slots[7], "launched", launched) ||
      !extract_opt_str(slots[8], "label", label) || !extract_rates(slots[9], rates)) {
    return nullptr;
  }
  auto plan = domain::estimate_plan(running, suspended, image_gb, retained, cycles, snapshot_gb, launched);
  // The same pricing path as run_report, with "estimate" as the default label.
  return priced(*size, plan, rates, label ? std::move(*label) : std::string("estimate"));
}

// ---- check_budget ----

constexpr Param kBudgetParams[] = {{"report", true}, {"max_usd", true}, {"on_breach", true}};
constexpr ArgSpec kCheckBudget = {"check_budget", nullptr, kBudgetParams};

// max_usd stays decimal text and goes to Budget::check unparsed, so a ceiling like "1.50" is never
// rounded through a float. The check also decides what on_breach accepts.
PyObject* check_budget_body(PyObject*, const Slots& slots) {
  const domain::CostReport* report = extract_value<CostReportClass>(slots[0], "report");
  if (!report) return nullptr;
  std::string_view max_usd, on_breach;
  if (!extract_str(slots[1], "max_usd", max_usd) || !extract_str(slots[2], "on_breach", on_breach)) return nullptr;
  auto verdict = domain::Budget::check(*report, max_usd, on_breach);
  if (!verdict) return raise_error(verdict.error());
  return budget_verdict_into_py(*verdict);
}

// ---- compare_residency ----

constexpr Param kCompareParams[] = {{"size", true}, {"hold_seconds", true}, {"cycles", false}};
constexpr Param kCompareKw[] = {{"rates", false}};
constexpr ArgSpec kCompareResidency = {"compare_residency", nullptr, kCompareParams, kCompareKw};

PyObject* compare_residency_body(PyObject*, const Slots& slots) {
  const domain::SizeClass* size = extract_value<SizeClassClass>(slots[0], "size");
  if (!size) return nullptr;
  double hold = 0;
  // cycles defaults to 1 both here and as extract_count's absent value. For example,
  // compare_residency(size, 3600) compares one hour with a single suspend/resume pair.
  std::uint32_t cycles = 1;
  domain::RateTable rates = domain::RateTable::pinned();
  if (!extract_f64(slots[1], "hold_seconds", hold) || !extract_count(slots[2], "cycles", cycles, 1) ||
      !extract_rates(slots[3], rates)) {
    return nullptr;
  }
  auto comparison = domain::ResidencyComparison::compare(*size, hold, cycles, rates, utc_today());
  if (!comparison) return raise_error(comparison.error());
  return residency_into_py(*comparison);
}

// ---- cost_constants, build_unpriced_reason ----

template <class Names>
std::vector<std::string> names_of(const Names& names) {
  // Copies any range of string-like names into owned strings so to_py can turn them into a list.
  return std::vector<std::string>(names.begin(), names.end());
}

// Keyed by baseline MiB, which orders the classes smallest first.
PyObject* size_classes_dict() {
  // std::map orders the entries by baseline MiB, smallest class first. If two classes shared a
  // baseline, emplace would keep the first one's description and drop the second.
  std::map<std::uint32_t, std::string> classes;
  for (domain::SizeClass s : domain::SizeClass::all()) classes.emplace(s.baseline_mib(), s.describe());
  return to_py(classes);
}

// Decimal constants are exported as exact text, and provenances are the same names the Duration
// getter returns.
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
  // sizeClasses is added to the finished dict separately. PyDict_SetItemString does not steal the
  // reference, so the local one is always dropped.
  PyObject* dict = d.finish();
  if (!dict) return nullptr;
  PyObject* sizes = size_classes_dict();
  // A failed size_classes_dict is given rc -1, so both failures share one cleanup that releases
  // the dict.
  int rc = sizes ? PyDict_SetItemString(dict, "sizeClasses", sizes) : -1;
  Py_XDECREF(sizes);
  if (rc < 0) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

PyObject* build_unpriced_reason_body(PyObject*) { return to_py(domain::kImageBuildUnpricedReason); }

// Entries are sorted by name and end with the null sentinel that CPython's method tables require.
PyMethodDef g_functions[] = {
    {"build_unpriced_reason", reinterpret_cast<PyCFunction>(noargs_entry<build_unpriced_reason_body>), METH_NOARGS,
     "build_unpriced_reason()\n--\n\nWhy the server-side image build has no price: the note on every image-build "
     "line."},
    {"check_budget", as_pycfunction(fastcall_entry<kCheckBudget, check_budget_body>), METH_FASTCALL | METH_KEYWORDS,
     "check_budget(report, max_usd, on_breach)\n--\n\nJudges a report's total against a dollar ceiling written as "
     "decimal text (\"1.50\"); on_breach is \"warn\" or \"abort\", with no default."},
    {"compare_residency", as_pycfunction(fastcall_entry<kCompareResidency, compare_residency_body>),
     METH_FASTCALL | METH_KEYWORDS,
     "compare_residency(size, hold_seconds, cycles=..., *, rates=None)\n--\n\nWhat a VM costs left running versus "
     "suspended for hold_seconds of wall time, with cycles suspend/resume pairs (one by default)."},
    {"cost_constants", reinterpret_cast<PyCFunction>(noargs_entry<cost_constants_body>), METH_NOARGS,
     "cost_constants()\n--\n\nThe cost model's documented constants and vocabularies."},
    {"estimate_run", as_pycfunction(fastcall_entry<kEstimateRun, estimate_run_body>), METH_FASTCALL | METH_KEYWORDS,
     "estimate_run(size, *, running_seconds=0.0, suspended_seconds=0.0, image_gb=None, image_retained_seconds=None, "
     "suspend_resume_cycles=..., snapshot_gb=None, launched=None, label=None, rates=None)\n--\n\nPrices a plan; "
     "every span is projected."},
    {"run_report", as_pycfunction(fastcall_entry<kRunReport, run_report_body>), METH_FASTCALL | METH_KEYWORDS,
     "run_report(size, *, running=None, suspended=None, image_build=None, image_gb=None, image_retained=None, "
     "suspend_resume_cycles=..., snapshot_gb=None, launched=None, label=None, rates=None)\n--\n\nPrices a run that "
     "happened; each span is a Duration that says how it is known."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The count 6 covers the functions and leaves out the trailing sentinel. Adding a function means
// growing both the array and this count.
std::span<PyMethodDef> cost_function_defs() { return std::span<PyMethodDef>(g_functions, 6); }

}  // namespace tarnwick::python
