// The Python cost classes: the rate table, size classes, cost reports, the residency
// comparison and budget verdicts. Each object holds its value by value; getters answer
// fresh objects, and money and rates cross as exact decimal text.
#pragma once

#include <optional>

#include "domain/judgement.hpp"
#include "domain/rates.hpp"
#include "domain/report.hpp"
#include "python/binding/args.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct RateTableClass {
  using Value = domain::RateTable;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct SizeClassClass {
  using Value = domain::SizeClass;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct CostReportClass {
  using Value = domain::CostReport;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ResidencyComparisonClass {
  using Value = domain::ResidencyComparison;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct BudgetVerdictClass {
  using Value = domain::BudgetVerdict;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* rate_table_into_py(const domain::RateTable& rates);
PyObject* size_class_into_py(domain::SizeClass size);
// A `SizeClass` argument: the object's value copied out (None as nothing for the optional).
inline bool from_py(PyObject* obj, const char*, domain::SizeClass& out, Adl = {}) {
  return value_from_py<SizeClassClass>(obj, out);
}
inline bool from_py(PyObject* obj, const char*, std::optional<domain::SizeClass>& out, Adl = {}) {
  return value_from_py<SizeClassClass>(obj, out);
}
PyObject* cost_report_into_py(const domain::CostReport& report);
PyObject* residency_into_py(const domain::ResidencyComparison& comparison);
PyObject* budget_verdict_into_py(const domain::BudgetVerdict& verdict);

// A `RateTable` or `CostReport` argument: the object's value copied out.
inline bool from_py(PyObject* obj, const char*, domain::RateTable& out, Adl = {}) {
  return value_from_py<RateTableClass>(obj, out);
}
inline bool from_py(PyObject* obj, const char*, domain::CostReport& out, Adl = {}) {
  return value_from_py<CostReportClass>(obj, out);
}

// Today's date in UTC, read from the clock adapter.
domain::CivilDate utc_today();

}  // namespace tarnwick::python
