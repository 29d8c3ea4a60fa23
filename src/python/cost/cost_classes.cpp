/*
 * Exposes five cost-model values to Python as classes: the rate table, size classes, cost reports,
 * the residency comparison and budget verdicts. Each class has a constant `Member` table that
 * lists its docstring, type slots, methods and getters. Each entry wraps a small free function
 * that reads the wrapped C++ value out of `self` with `value_of` and converts the answer with
 * `to_py` or one of the `*_into_py` helpers. When a domain call returns an error, its wrapper
 * hands the error to `raise_error` instead of building an object. Each `spec()` turns its table
 * into a `ClassSpec` on first use, and the `*_into_py` functions at the end wrap a domain value
 * into a new object of the matching class.
 */
#include "python/cost/cost_classes.hpp"

#include <array>
#include <vector>

#include "edges/clock/clock.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/cost/cost_values.hpp"

namespace tarnwick::python {

// Definitions of the static cells that the header declares, one per wrapper class; `value_of` and
// `make_object` pick the right cell through the class given as template argument.
TypeCell RateTableClass::cell;
TypeCell SizeClassClass::cell;
TypeCell CostReportClass::cell;
TypeCell ResidencyComparisonClass::cell;
TypeCell BudgetVerdictClass::cell;

// Converts the clock adapter's date to the domain's date field by field, so domain code never
// depends on the adapter type. The date is read at each call, so "today" moves forward during a
// long-lived Python session.
domain::CivilDate utc_today() {
  app::CivilDate d = edges::today_civil_date();
  return domain::CivilDate{d.year, d.month, d.day};
}

namespace {

// ---- RateTable ----

const domain::RateTable& rates(PyObject* self) { return value_of<RateTableClass>(self); }

// A static method, so `self` is ignored; each call wraps a fresh copy of the compiled-in table in
// a new object.
PyObject* rates_pinned(PyObject*) { return rate_table_into_py(domain::RateTable::pinned()); }
// Getters read from the wrapped table on every access and return new Python values, so nothing on
// the Python side aliases the C++ value.
PyObject* rates_region(PyObject* self) { return to_py(rates(self).region.name()); }
PyObject* rates_source_url(PyObject* self) { return to_py(rates(self).source); }
PyObject* rates_retrieved(PyObject* self) { return to_py(rates(self).retrieved.iso()); }
// Prices cross as decimal text from `.text()` rather than as floats, so Python sees the same
// digits the domain computes with.
PyObject* rates_vcpu_second(PyObject* self) { return to_py(rates(self).vcpu_second.text()); }
PyObject* rates_gb_second(PyObject* self) { return to_py(rates(self).gb_second.text()); }
PyObject* rates_storage_gb_month(PyObject* self) { return to_py(rates(self).storage_gb_month.text()); }
PyObject* rates_snapshot_read_gb(PyObject* self) { return to_py(rates(self).snapshot_read_gb.text()); }
PyObject* rates_snapshot_write_gb(PyObject* self) { return to_py(rates(self).snapshot_write_gb.text()); }
// `per_request` is read from the `RateTable` type, not from `self`, so every instance answers the
// same.
PyObject* rates_per_request(PyObject*) { return to_py(domain::RateTable::per_request().text()); }
PyObject* rates_minimum_retention_seconds(PyObject* self) { return to_py(rates(self).minimum_retention_seconds()); }
// Like `per_request`, this comes from the type; the `to_py` overload chosen for its return type
// decides what Python sees.
PyObject* rates_minimum_billing_increment_sec(PyObject*) {
  return to_py(domain::RateTable::minimum_billing_increment_sec());
}
// These two are static members of `RateTable`, so every instance, pinned or not, reports the same
// values.
PyObject* rates_separately(PyObject*) { return to_py(domain::RateTable::bills_vcpu_and_memory_separately); }
PyObject* rates_free_tier(PyObject*) { return to_py(domain::RateTable::free_tier); }
// Age and staleness are measured against `utc_today()` at call time, so the same object can report
// fresh one day and stale a later day. `CostReport.staleness`, by contrast, is fixed when the
// report is built.
PyObject* rates_age_days(PyObject* self) { return to_py(rates(self).age_days(utc_today())); }
PyObject* rates_staleness(PyObject* self) { return to_py(rates(self).staleness(utc_today())); }
PyObject* rates_repr(PyObject* self) { return to_py(rates(self).repr()); }

// Only `__repr__` is set among the type slots, so Python's default `__str__` falls back to it.
// Methods marked `as_static` are called on the class itself and their functions ignore `self`.
constexpr Member kRateTableSurface[] = {
    class_doc("The pinned rate table, and everything it says about itself."),
    type_slot<unary_entry<rates_repr>>(Py_tp_repr),
    method<rates_pinned>("pinned", "The compiled-in prices, with where and when they were read.").as_static(),
    method<rates_age_days>("age_days", "Whole days from the retrieval date to today (UTC)."),
    method<rates_staleness>("staleness", "The staleness warning as of today (UTC), or None while the table is fresh."),
    getter<rates_region>("region", "The region the prices belong to."),
    getter<rates_source_url>("source_url", "Where the prices were read."),
    getter<rates_retrieved>("retrieved", "The day the prices were read, as YYYY-MM-DD."),
    getter<rates_vcpu_second>("vcpu_second", "Dollars per vCPU-second of baseline vCPU while running."),
    getter<rates_gb_second>("gb_second", "Dollars per GB-second of baseline memory while running."),
    getter<rates_storage_gb_month>("storage_gb_month", "Dollars per GB-month of snapshot storage."),
    getter<rates_snapshot_read_gb>("snapshot_read_gb", "Dollars per GB read from a snapshot (a launch or a resume)."),
    getter<rates_snapshot_write_gb>("snapshot_write_gb", "Dollars per GB written to a snapshot (a suspend)."),
    getter<rates_minimum_retention_seconds>(
        "minimum_retention_seconds", "The shortest span snapshot storage is billed for."),
    getter<rates_per_request>("per_request", "No per-request charge: \"0\"."),
    getter<rates_separately>("bills_vcpu_and_memory_separately", "vCPU and memory are two line items."),
    getter<rates_free_tier>("free_tier", "No free tier is published."),
    getter<rates_minimum_billing_increment_sec>(
        "minimum_billing_increment_sec", "Not published: None (which does not mean one second)."),
};

// ---- SizeClass ----

domain::SizeClass size(PyObject* self) { return value_of<SizeClassClass>(self); }

// Parsed arguments for `from_baseline_mib`: `params` binds the Python name "mib" to the field, and
// the field's type sets which values parse.
struct MibArgs {
  std::uint32_t mib = 0;
  static constexpr auto params = arguments(required("mib", &MibArgs::mib));
};

// Both fields stay empty when the caller leaves them out, and that emptiness is passed through
// unchanged so `from_request` can tell "not asked" from a value.
struct RequestArgs {
  std::optional<double> cpus;
  std::optional<std::uint32_t> memory_mib;
  static constexpr auto params =
      arguments(optional("cpus", &RequestArgs::cpus), optional("memory_mib", &RequestArgs::memory_mib));
};

// `all()` is copied into a vector because `list_of` takes one; each element becomes its own new
// `SizeClass` object in the list.
PyObject* size_all(PyObject*) {
  auto all = domain::SizeClass::all();
  return list_of(std::vector<domain::SizeClass>(all.begin(), all.end()),
                 [](domain::SizeClass s) { return size_class_into_py(s); });
}
PyObject* size_default(PyObject*) { return size_class_into_py(domain::SizeClass::default_class()); }

// A `mib` that `from_baseline_mib` rejects raises a Python exception with the domain's error
// instead of returning an object.
PyObject* size_from_baseline_body(PyObject*, MibArgs&& a) {
  auto s = domain::SizeClass::from_baseline_mib(a.mib);
  if (!s) return raise_error(s.error());
  return size_class_into_py(*s);
}

// Range and matching rules for the request live in `from_request`; a failure there is raised, not
// returned as None.
PyObject* size_from_request_body(PyObject*, RequestArgs&& a) {
  auto s = domain::SizeClass::from_request(a.cpus, a.memory_mib);
  if (!s) return raise_error(s.error());
  return size_class_into_py(*s);
}

// Every getter recomputes from a copy of the wrapped `SizeClass` taken by `size(self)`, which
// returns by value.
PyObject* size_baseline_mib(PyObject* self) { return to_py(size(self).baseline_mib()); }
PyObject* size_peak_mib(PyObject* self) { return to_py(size(self).peak_mib()); }
PyObject* size_baseline_vcpu(PyObject* self) { return to_py(size(self).baseline_vcpu()); }
PyObject* size_peak_vcpu(PyObject* self) { return to_py(size(self).peak_vcpu()); }
PyObject* size_baseline_gb(PyObject* self) { return to_py(size(self).baseline_gb()); }
PyObject* size_peak_gb(PyObject* self) { return to_py(size(self).peak_gb()); }
PyObject* size_describe(PyObject* self) { return to_py(size(self).describe()); }
PyObject* size_repr(PyObject* self) { return to_py(size(self).repr()); }

// `str()` gives `describe()` and `repr()` gives `repr()`, so printing a size class shows the same
// line as the `describe` method.
constexpr Member kSizeClassSurface[] = {
    class_doc("One of the five documented size classes."),
    type_slot<unary_entry<size_describe>>(Py_tp_str),
    type_slot<unary_entry<size_repr>>(Py_tp_repr),
    method<size_from_baseline_body, MibArgs>(
        "from_baseline_mib", "The class whose baseline is exactly `mib` MiB.").as_static(),
    method<size_from_request_body, RequestArgs>(
        "from_request",
        "The smallest class whose baseline covers the request; no request gives the default class.")
        .as_static(),
    method<size_default>("default_class", "The default class: 2048 MiB, 1 vCPU baseline.").as_static(),
    method<size_all>("all", "The five classes, smallest first.").as_static(),
    method<size_describe>("describe", "The class in one line: the billed baseline and the fixed ceiling."),
    getter<size_baseline_mib>("baseline_mib", "Baseline memory in MiB: what is billed while running."),
    getter<size_baseline_vcpu>("baseline_vcpu", "Baseline vCPUs: what is billed while running."),
    getter<size_peak_mib>("peak_mib", "The fixed memory ceiling in MiB: what the guest reports."),
    getter<size_peak_vcpu>("peak_vcpu", "The fixed vCPU ceiling."),
    getter<size_baseline_gb>("baseline_gb", "Baseline memory in GB (MiB / 1024)."),
    getter<size_peak_gb>("peak_gb", "The memory ceiling in GB (MiB / 1024)."),
};

// ---- CostReport ----

const domain::CostReport& report(PyObject* self) { return value_of<CostReportClass>(self); }

// The phase arrives as free text; whether it names a phase is decided by `CostReport::by_phase`.
struct PhaseArgs {
  std::string phase;
  static constexpr auto params = arguments(required("phase", &PhaseArgs::phase));
};

// A phase name that `by_phase` rejects becomes a Python exception. Otherwise the matching items
// come back as a new list.
PyObject* report_by_phase_body(PyObject* self, PhaseArgs&& a) {
  auto items = report(self).by_phase(a.phase);
  if (!items) return raise_error(items.error());
  return line_items_into_py(*items);
}

PyObject* report_label(PyObject* self) { return to_py(report(self).label); }
// `size` and `rates` are copied into new wrapper objects on each access, so changing what Python
// gets back cannot change the report.
PyObject* report_size(PyObject* self) { return size_class_into_py(report(self).size); }
PyObject* report_rates(PyObject* self) { return rate_table_into_py(report(self).rates); }
PyObject* report_items(PyObject* self) { return line_items_into_py(report(self).items); }
// `priced` and `unpriced` are recomputed from the report on each access rather than stored.
PyObject* report_priced(PyObject* self) { return line_items_into_py(report(self).priced()); }
PyObject* report_unpriced(PyObject* self) { return line_items_into_py(report(self).unpriced()); }
// The total goes through `total_into_py`, which carries the domain total object across, not a
// plain number.
PyObject* report_total(PyObject* self) { return total_into_py(report(self).total()); }
PyObject* report_complete(PyObject* self) { return to_py(report(self).complete()); }
PyObject* report_fully_measured(PyObject* self) { return to_py(report(self).fully_measured()); }
// This is the warning stored when the report was built, not recomputed, so it can differ from
// `report.rates.staleness()`, which uses today's date.
PyObject* report_staleness(PyObject* self) { return to_py(report(self).staleness); }
PyObject* report_render(PyObject* self) { return to_py(report(self).render()); }
// The domain's JSON value is turned into a Python dict, so the dict has the same shape as the JSON
// form.
PyObject* report_to_dict(PyObject* self) { return json_value_into_py_dict(report(self).to_json()); }
PyObject* report_repr(PyObject* self) { return to_py(report(self).repr()); }

// `str()` renders the full text report, while `repr()` stays short; both call the report directly.
constexpr Member kCostReportSurface[] = {
    class_doc("Per-phase attribution for one sandbox, measured or projected."),
    type_slot<unary_entry<report_render>>(Py_tp_str),
    type_slot<unary_entry<report_repr>>(Py_tp_repr),
    method<report_by_phase_body, PhaseArgs>("by_phase", "The line items of one phase, in report order."),
    method<report_render>("render", "The report as text, one line per item and the total last."),
    method<report_to_dict>("to_dict", "The report as a dict; money as exact decimal text."),
    getter<report_label>("label", "What the report prices."),
    getter<report_size>("size", "The size class priced."),
    getter<report_rates>("rates", "The rate table the report was priced with."),
    getter<report_items>("items", "Every line item, in report order."),
    getter<report_priced>("priced", "The line items with an estimate."),
    getter<report_unpriced>("unpriced", "The line items without a published rate."),
    getter<report_total>("total", "The total: exact, or a lower bound when anything is unpriced."),
    getter<report_complete>("complete", "False whenever any phase has no published rate."),
    getter<report_fully_measured>("fully_measured", "True when every span behind the figures was measured."),
    getter<report_staleness>(
        "staleness", "The rate table's staleness warning on the day the report was built, or None."),
};

// ---- ResidencyComparison ----

const domain::ResidencyComparison& comparison(PyObject* self) { return value_of<ResidencyComparisonClass>(self); }

// Each getter calls the comparison's accessor and wraps the result, so `running` and `suspended`
// return new `CostReport` objects on each access.
PyObject* cmp_size(PyObject* self) { return size_class_into_py(comparison(self).size()); }
PyObject* cmp_hold(PyObject* self) { return duration_into_py(comparison(self).hold()); }
PyObject* cmp_cycles(PyObject* self) { return to_py(comparison(self).cycles()); }
PyObject* cmp_running(PyObject* self) { return cost_report_into_py(comparison(self).running()); }
PyObject* cmp_suspended(PyObject* self) { return cost_report_into_py(comparison(self).suspended()); }
// The ratio crosses as exact decimal text, in the same way as rate-table prices.
PyObject* cmp_ratio(PyObject* self) { return to_py(comparison(self).ratio().text()); }
// `per_cycle` can fail in the domain; its error becomes a Python exception rather than None.
PyObject* cmp_per_cycle(PyObject* self) {
  auto d = comparison(self).per_cycle();
  if (!d) return raise_error(d.error());
  return estimated_usd_into_py(*d);
}
// This method and `cmp_break_even_float` each call `break_even_seconds` again. They raise the same
// error and differ only in returning exact text or a double.
PyObject* cmp_break_even(PyObject* self) {
  auto d = comparison(self).break_even_seconds();
  if (!d) return raise_error(d.error());
  return to_py(d->text());
}
PyObject* cmp_break_even_float(PyObject* self) {
  auto d = comparison(self).break_even_seconds();
  if (!d) return raise_error(d.error());
  return to_py(d->to_double());
}
// Unlike `CostReport.render`, rendering a comparison can fail, so its error is raised.
PyObject* cmp_render(PyObject* self) {
  auto text = comparison(self).render();
  if (!text) return raise_error(text.error());
  return to_py(*text);
}
// `str()` uses `display()`, which returns text directly, so `str()` has no error path, unlike
// `render`.
PyObject* cmp_str(PyObject* self) { return to_py(comparison(self).display()); }

// Only `__str__` is set among the type slots; the comparison has no `__repr__` entry of its own
// here.
constexpr Member kResidencySurface[] = {
    class_doc("Running versus suspended for the same VM over the same wall time."),
    type_slot<unary_entry<cmp_str>>(Py_tp_str),
    method<cmp_per_cycle>("per_cycle", "What one suspend plus one resume of the baseline memory costs."),
    method<cmp_break_even>("break_even_seconds",
                           "How long a suspension must last before one cycle pays for itself, as exact decimal "
                           "text."),
    method<cmp_break_even_float>("break_even_seconds_float", "The break-even seconds as the nearest float (lossy)."),
    method<cmp_render>("render", "The comparison as text."),
    getter<cmp_size>("size", "The size class compared."),
    getter<cmp_hold>("hold", "The wall time both sides cover (projected)."),
    getter<cmp_cycles>("cycles", "Suspend/resume cycles included on the suspended side."),
    getter<cmp_running>("running", "The report of the VM left running."),
    getter<cmp_suspended>("suspended", "The report of the VM suspended."),
    getter<cmp_ratio>("ratio", "How many times more running costs, exact."),
};

// ---- BudgetVerdict ----

const domain::BudgetVerdict& verdict(PyObject* self) { return value_of<BudgetVerdictClass>(self); }

PyObject* verdict_max_usd(PyObject* self) { return estimated_usd_into_py(verdict(self).max_usd); }
// The breach policy is stored as an enum and crosses as its name from `domain::name`.
PyObject* verdict_on_breach(PyObject* self) { return to_py(domain::name(verdict(self).on_breach)); }
PyObject* verdict_floor(PyObject* self) { return estimated_usd_into_py(verdict(self).floor); }
PyObject* verdict_is_lower_bound(PyObject* self) { return to_py(verdict(self).is_lower_bound()); }
PyObject* verdict_basis(PyObject* self) { return to_py(verdict(self).basis()); }
// The phases are converted as stored; any sorting is done by the domain before the verdict reaches
// here.
PyObject* verdict_unpriced_phases(PyObject* self) { return to_py(verdict(self).unpriced_phases); }
PyObject* verdict_breached(PyObject* self) { return to_py(verdict(self).breached()); }
PyObject* verdict_aborts(PyObject* self) { return to_py(verdict(self).aborts()); }
// `overage()` is empty when the floor is not above the ceiling, and that case becomes Python None.
PyObject* verdict_overage(PyObject* self) {
  auto o = verdict(self).overage();
  return o ? estimated_usd_into_py(*o) : none();
}
PyObject* verdict_render(PyObject* self) { return to_py(verdict(self).render()); }
PyObject* verdict_to_dict(PyObject* self) { return json_value_into_py_dict(verdict(self).to_json()); }
PyObject* verdict_repr(PyObject* self) { return to_py(verdict(self).repr()); }

// Only `__repr__` is set among the type slots, so `str()` gives the repr; `render` gives the
// one-line check output.
constexpr Member kBudgetVerdictSurface[] = {
    class_doc("A report's total judged against a budget: core's `Budget::check`, the verdict `tarnwick cost "
              "--max-cost` renders."),
    type_slot<unary_entry<verdict_repr>>(Py_tp_repr),
    method<verdict_render>("render", "The one line a --max-cost check prints."),
    method<verdict_to_dict>("to_dict", "The verdict as a dict."),
    getter<verdict_max_usd>("max_usd", "The ceiling as the caller wrote it."),
    getter<verdict_on_breach>("on_breach", "\"warn\" or \"abort\"."),
    getter<verdict_floor>("floor", "The total's floor."),
    getter<verdict_is_lower_bound>("is_lower_bound", "True when unpriced lines are missing from the floor."),
    getter<verdict_basis>("basis", "\"exact\" or \"lower-bound\"."),
    getter<verdict_unpriced_phases>("unpriced_phases", "The phases of the unpriced lines, sorted."),
    getter<verdict_breached>("breached", "True when the floor is above the ceiling."),
    getter<verdict_aborts>("aborts", "True when breached under \"abort\"."),
    getter<verdict_overage>(
        "overage", "Floor minus ceiling when breached (at least this much for a lower bound), else None."),
};

}  // namespace

// The spec is a function-local static, so it is built once on first call and shared by every later
// call. The instance size comes from `Instance<Value>`, and the dealloc entry lets each object
// destroy its wrapped value.
const ClassSpec& RateTableClass::spec() {
  static const ClassSpec s = class_spec<kRateTableSurface>(
      "tarnwick.RateTable", sizeof(Instance<domain::RateTable>), dealloc_entry<RateTableClass>);
  return s;
}

const ClassSpec& SizeClassClass::spec() {
  static const ClassSpec s = class_spec<kSizeClassSurface>(
      "tarnwick.SizeClass", sizeof(Instance<domain::SizeClass>), dealloc_entry<SizeClassClass>);
  return s;
}

const ClassSpec& CostReportClass::spec() {
  static const ClassSpec s = class_spec<kCostReportSurface>(
      "tarnwick.CostReport", sizeof(Instance<domain::CostReport>), dealloc_entry<CostReportClass>);
  return s;
}

const ClassSpec& ResidencyComparisonClass::spec() {
  static const ClassSpec s =
      class_spec<kResidencySurface>("tarnwick.ResidencyComparison", sizeof(Instance<domain::ResidencyComparison>),
                                    dealloc_entry<ResidencyComparisonClass>);
  return s;
}

const ClassSpec& BudgetVerdictClass::spec() {
  static const ClassSpec s = class_spec<kBudgetVerdictSurface>(
      "tarnwick.BudgetVerdict", sizeof(Instance<domain::BudgetVerdict>), dealloc_entry<BudgetVerdictClass>);
  return s;
}

// Each helper copies the domain value into a new object of its class; `SizeClass` is taken by
// value and the others by const reference.
PyObject* rate_table_into_py(const domain::RateTable& r) { return make_object<RateTableClass>(r); }
PyObject* size_class_into_py(domain::SizeClass s) { return make_object<SizeClassClass>(s); }
PyObject* cost_report_into_py(const domain::CostReport& r) { return make_object<CostReportClass>(r); }
PyObject* residency_into_py(const domain::ResidencyComparison& c) { return make_object<ResidencyComparisonClass>(c); }
PyObject* budget_verdict_into_py(const domain::BudgetVerdict& v) { return make_object<BudgetVerdictClass>(v); }

}  // namespace tarnwick::python
