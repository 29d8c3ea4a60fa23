// The small cost values Python sees: durations with their provenance, estimated dollars,
// unpriced reasons, amounts, line items and totals. Each object holds one value by value;
// money crosses as exact decimal text, never as a float.
#pragma once

#include <optional>
#include <vector>

#include "domain/duration.hpp"
#include "domain/json_value.hpp"
#include "domain/money.hpp"
#include "domain/report.hpp"
#include "python/binding/args.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct DurationClass {
  using Value = domain::Duration;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct EstimatedUsdClass {
  using Value = domain::EstimatedUsd;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct UnpricedClass {
  using Value = domain::Unpriced;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct AmountClass {
  using Value = domain::Amount;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct LineItemClass {
  using Value = domain::LineItem;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct TotalClass {
  using Value = domain::Total;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* duration_into_py(const domain::Duration& d);
PyObject* estimated_usd_into_py(const domain::Decimal& usd);
PyObject* line_item_into_py(const domain::LineItem& item);
// A list of new `LineItem` objects, in order.
PyObject* line_items_into_py(const std::vector<domain::LineItem>& items);
PyObject* total_into_py(const domain::Total& total);

// A `Duration` argument's value; None is nothing.
bool from_py(PyObject* obj, const char* name, std::optional<domain::Duration>& out, Adl = {});

// A record's JSON value as a dict: its compact text through `json.loads`; any answer other
// than a dict is a TypeError naming dict.
PyObject* json_value_into_py_dict(const domain::JsonValue& value);

}  // namespace tarnwick::python
