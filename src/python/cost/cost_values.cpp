/*
 * Gives Python six value classes over the cost model's domain values: durations with their
 * provenance, estimated dollars, unpriced reasons, amounts, line items and totals. Each class is
 * described by a constexpr Member table holding its doc text, str and repr slots and getters, plus
 * two static constructors for Duration. Each class's spec() turns its table into a ClassSpec.
 * Getters read the wrapped value through value_of and build a new Python object on each access, so
 * nested values such as a line item's amount come back as fresh wrappers. The free functions at
 * the end convert domain values into objects and a Duration argument back out.
 */
#include "python/cost/cost_values.hpp"

#include <string>

#include "python/binding/convert.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"

namespace tarnwick::python {

// Definitions of the static TypeCell members the header declares, one for each of the six classes.
TypeCell DurationClass::cell;
TypeCell EstimatedUsdClass::cell;
TypeCell UnpricedClass::cell;
TypeCell AmountClass::cell;
TypeCell LineItemClass::cell;
TypeCell TotalClass::cell;

namespace {

// ---- Duration ----

struct SecondsArgs {
  // The one required argument of both static constructors; params names it "seconds" and binds it
  // to this field, so the body receives an already converted double.
  double seconds = 0;
  static constexpr auto params = arguments(required("seconds", &SecondsArgs::seconds));
};

// One body serves both static constructors, and the template argument picks the measured or
// projected factory at compile time. Any check on the seconds value belongs to the domain factory.
// Its error becomes a Python exception through raise_error, so a rejected value yields no object.
template <domain::Provenance P>
PyObject* duration_new_body(PyObject*, SecondsArgs&& a) {
  auto d = P == domain::Provenance::Measured ? domain::Duration::measured(a.seconds)
                                             : domain::Duration::projected(a.seconds);
  if (!d) return raise_error(d.error());
  return duration_into_py(*d);
}

// Each accessor reads the wrapped Duration through dur. The provenance crosses as the text from
// domain::name, not as an enum value.
const domain::Duration& dur(PyObject* self) { return value_of<DurationClass>(self); }
PyObject* duration_seconds(PyObject* self) { return to_py(dur(self).seconds_float()); }
PyObject* duration_provenance(PyObject* self) { return to_py(domain::name(dur(self).provenance())); }
PyObject* duration_is_measured(PyObject* self) { return to_py(dur(self).is_measured()); }
PyObject* duration_str(PyObject* self) { return to_py(dur(self).display()); }
PyObject* duration_repr(PyObject* self) { return to_py(dur(self).repr()); }

// measured and projected are registered as static methods, called on the class, and each returns a
// new Duration through duration_new_body.
constexpr Member kDurationSurface[] = {
    class_doc("Seconds, plus how we know them."),
    type_slot<unary_entry<duration_str>>(Py_tp_str),
    type_slot<unary_entry<duration_repr>>(Py_tp_repr),
    method<duration_new_body<domain::Provenance::Measured>, SecondsArgs>(
        "measured", "A timed span: a clock ran and this is what it read.").as_static(),
    method<duration_new_body<domain::Provenance::Projected>, SecondsArgs>(
        "projected", "A hypothetical span: an estimate's input or a documented minimum nobody timed.").as_static(),
    getter<duration_seconds>("seconds", "Whole seconds plus nanoseconds, as a float, without the label."),
    getter<duration_provenance>("provenance", "\"measured\" or \"projected\"."),
    getter<duration_is_measured>("is_measured", "True only for a span a clock read."),
};

// ---- EstimatedUsd ----

const domain::EstimatedUsd& usd(PyObject* self) { return value_of<EstimatedUsdClass>(self); }
// amount is the Decimal's full exact text, while display_amount is the rounded form, so code that
// sums or compares money should read amount.
PyObject* usd_amount(PyObject* self) { return to_py(usd(self).usd.text()); }
PyObject* usd_display_amount(PyObject* self) { return to_py(usd(self).display_amount()); }
PyObject* usd_str(PyObject* self) { return to_py(usd(self).display()); }
PyObject* usd_repr(PyObject* self) { return to_py(usd(self).repr()); }

constexpr Member kEstimatedUsdSurface[] = {
    class_doc("Dollars derived from published rates. Not the bill."),
    type_slot<unary_entry<usd_str>>(Py_tp_str),
    type_slot<unary_entry<usd_repr>>(Py_tp_repr),
    getter<usd_amount>("amount", "The figure at full precision, as exact decimal text."),
    getter<usd_display_amount>(
        "display_amount", "The figure at display precision: two places from a dollar up, six below."),
};

// ---- Unpriced ----

const domain::Unpriced& unpriced(PyObject* self) { return value_of<UnpricedClass>(self); }
PyObject* unpriced_reason(PyObject* self) { return to_py(unpriced(self).reason); }
PyObject* unpriced_str(PyObject* self) { return to_py(unpriced(self).display()); }
PyObject* unpriced_repr(PyObject* self) { return to_py(unpriced(self).repr()); }

constexpr Member kUnpricedSurface[] = {
    class_doc("A quantity we can measure but cannot price, because no rate is published."),
    type_slot<unary_entry<unpriced_str>>(Py_tp_str),
    type_slot<unary_entry<unpriced_repr>>(Py_tp_repr),
    getter<unpriced_reason>("reason", "Why no rate applies."),
};

// ---- Amount ----

const domain::Amount& amount(PyObject* self) { return value_of<AmountClass>(self); }
// kind names the alternative the Amount holds. usd and unpriced below each return None when their
// domain accessor yields a null pointer.
PyObject* amount_kind(PyObject* self) { return to_py(amount(self).kind()); }
PyObject* amount_usd(PyObject* self) {
  const auto* e = amount(self).estimate();
  return e ? estimated_usd_into_py(e->usd) : none();
}
PyObject* amount_unpriced(PyObject* self) {
  const auto* u = amount(self).unpriced();
  return u ? make_object<UnpricedClass>(*u) : none();
}
PyObject* amount_str(PyObject* self) { return to_py(amount(self).display()); }
PyObject* amount_repr(PyObject* self) { return to_py(amount(self).repr()); }

constexpr Member kAmountSurface[] = {
    class_doc("What a line item's cost can be: an estimate, or unpriced."),
    type_slot<unary_entry<amount_str>>(Py_tp_str),
    type_slot<unary_entry<amount_repr>>(Py_tp_repr),
    getter<amount_kind>("kind", "\"estimated-usd\" or \"unpriced\"."),
    getter<amount_usd>("usd", "The estimate, or None when no rate is published."),
    getter<amount_unpriced>("unpriced", "Why there is no estimate, or None when the line was priced."),
};

// ---- LineItem ----

const domain::LineItem& item(PyObject* self) { return value_of<LineItemClass>(self); }
PyObject* item_phase(PyObject* self) { return to_py(domain::name(item(self).phase)); }
// line is optional on the domain side; an empty one becomes None rather than an empty string.
PyObject* item_line(PyObject* self) {
  const auto& line = item(self).line;
  return line ? to_py(domain::name(*line)) : none();
}
PyObject* item_quantity(PyObject* self) { return to_py(item(self).quantity.text()); }
PyObject* item_display_quantity(PyObject* self) { return to_py(item(self).display_quantity()); }
PyObject* item_unit(PyObject* self) { return to_py(item(self).unit); }
// Builds a new Amount wrapper from the item's amount on every access rather than keeping one.
PyObject* item_amount(PyObject* self) { return make_object<AmountClass>(item(self).amount); }
PyObject* item_duration(PyObject* self) {
  const auto& d = item(self).duration;
  return d ? duration_into_py(*d) : none();
}
PyObject* item_note(PyObject* self) { return to_py(item(self).note); }
// to_dict goes through JSON text instead of building the dict field by field, so its keys,
// including the absent "usd" key on unpriced lines, follow whatever to_json writes.
PyObject* item_to_dict(PyObject* self) { return json_value_into_py_dict(item(self).to_json()); }
PyObject* item_str(PyObject* self) { return to_py(item(self).display()); }
PyObject* item_repr(PyObject* self) { return to_py(item(self).repr()); }

constexpr Member kLineItemSurface[] = {
    class_doc("One phase's one billing line: what was consumed, and what that costs."),
    type_slot<unary_entry<item_str>>(Py_tp_str),
    type_slot<unary_entry<item_repr>>(Py_tp_repr),
    method<item_to_dict>("to_dict", "The line item as a dict; an unpriced line has no \"usd\" key."),
    getter<item_phase>("phase", "The lifecycle phase."),
    getter<item_line>("line", "The billing line, or None for a phase with no published rate."),
    getter<item_quantity>("quantity", "What was consumed, exact."),
    getter<item_display_quantity>("display_quantity", "The quantity rounded half to even to 6 places."),
    getter<item_unit>("unit", "The quantity's unit."),
    getter<item_amount>("amount", "What it costs: an estimate, or unpriced."),
    getter<item_duration>("duration", "The span behind the quantity, or None."),
    getter<item_note>("note", "How the figure was reached."),
};

// ---- Total ----

const domain::Total& total(PyObject* self) { return value_of<TotalClass>(self); }
// floor is returned as a new EstimatedUsd built from the Decimal, even when is_lower_bound is true
// and the full cost is higher.
PyObject* total_floor(PyObject* self) { return estimated_usd_into_py(total(self).floor()); }
PyObject* total_is_lower_bound(PyObject* self) { return to_py(total(self).is_lower_bound()); }
PyObject* total_unpriced_reasons(PyObject* self) { return to_py(total(self).unpriced_reasons()); }
PyObject* total_str(PyObject* self) { return to_py(total(self).display()); }
PyObject* total_repr(PyObject* self) { return to_py(total(self).repr()); }

constexpr Member kTotalSurface[] = {
    class_doc("A report's total, which is a lower bound whenever anything is unpriced."),
    type_slot<unary_entry<total_str>>(Py_tp_str),
    type_slot<unary_entry<total_repr>>(Py_tp_repr),
    getter<total_floor>("floor", "Everything that could be priced. For a lower bound this is **not** the total."),
    getter<total_is_lower_bound>(
        "is_lower_bound", "True when line items with no published rate are missing from the floor."),
    getter<total_unpriced_reasons>("unpriced_reasons", "Why each unpriced line could not be priced, in report order."),
};

}  // namespace

// Built on first call and kept in a function-local static, so later calls return the same spec.
// The instance size is that of the Instance wrapping the domain value.
const ClassSpec& DurationClass::spec() {
  static const ClassSpec s = class_spec<kDurationSurface>(
      "tarnwick.Duration", sizeof(Instance<domain::Duration>), dealloc_entry<DurationClass>);
  return s;
}

const ClassSpec& EstimatedUsdClass::spec() {
  static const ClassSpec s = class_spec<kEstimatedUsdSurface>(
      "tarnwick.EstimatedUsd", sizeof(Instance<domain::EstimatedUsd>), dealloc_entry<EstimatedUsdClass>);
  return s;
}

const ClassSpec& UnpricedClass::spec() {
  static const ClassSpec s = class_spec<kUnpricedSurface>(
      "tarnwick.Unpriced", sizeof(Instance<domain::Unpriced>), dealloc_entry<UnpricedClass>);
  return s;
}

const ClassSpec& AmountClass::spec() {
  static const ClassSpec s = class_spec<kAmountSurface>(
      "tarnwick.Amount", sizeof(Instance<domain::Amount>), dealloc_entry<AmountClass>);
  return s;
}

const ClassSpec& LineItemClass::spec() {
  static const ClassSpec s = class_spec<kLineItemSurface>(
      "tarnwick.LineItem", sizeof(Instance<domain::LineItem>), dealloc_entry<LineItemClass>);
  return s;
}

const ClassSpec& TotalClass::spec() {
  static const ClassSpec s = class_spec<kTotalSurface>(
      "tarnwick.Total", sizeof(Instance<domain::Total>), dealloc_entry<TotalClass>);
  return s;
}

PyObject* duration_into_py(const domain::Duration& d) { return make_object<DurationClass>(d); }

// Takes a bare Decimal and wraps it in EstimatedUsd first, so callers holding only a figure, such
// as a total's floor or an estimate's usd field, need not build the domain type.
PyObject* estimated_usd_into_py(const domain::Decimal& value) {
  return make_object<EstimatedUsdClass>(domain::EstimatedUsd{value});
}

PyObject* line_item_into_py(const domain::LineItem& i) { return make_object<LineItemClass>(i); }

PyObject* line_items_into_py(const std::vector<domain::LineItem>& items) {
  // Each element becomes its own LineItem through line_item_into_py, keeping vector order.
  return list_of(items, [](const domain::LineItem& i) { return line_item_into_py(i); });
}

PyObject* total_into_py(const domain::Total& t) { return make_object<TotalClass>(t); }

// out is cleared before anything else. None yields true with out empty, an object that is not a
// Duration yields false with out still empty, and only a real Duration fills it.
bool from_py(PyObject* obj, const char*, std::optional<domain::Duration>& out, Adl) {
  out.reset();
  if (obj == Py_None) return true;
  const domain::Duration* d = instance_value<DurationClass>(obj);
  if (d) out = *d;
  return d != nullptr;
}

// The value is dumped to compact text and parsed back with json.loads; a failed parse passes on as
// nullptr.
PyObject* json_value_into_py_dict(const domain::JsonValue& value) {
  PyObject* r = json_loads(value.dump());
  if (!r) return nullptr;
  // A JSON value that parses to a list or a scalar is refused. The parsed object is released
  // before returning.
  if (!PyDict_Check(r)) {
    set_wrong_type(r, "dict");
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

}  // namespace tarnwick::python
