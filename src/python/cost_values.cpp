/*
 * Exposes the cost model's value types to Python as classes whose instances each wrap one domain
 * value: a duration and its provenance, estimated dollars, an unpriced reason, an amount, a line
 * item and a total. Duration is described by a constexpr Member table. The other five spell out
 * their ClassSpec directly from a str and repr slot pair, an optional method table and a
 * null-terminated PyGetSetDef table routed through getter_entry and getter_closure. Each spec is
 * built once in a function-local static. Every getter builds a new Python object per access, and
 * the free functions at the end convert domain values to objects and a Duration argument back.
 */
#include "python/cost_values.hpp"

#include <string>

#include "python/convert.hpp"
#include "python/exceptions.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

// Static TypeCell storage declared in the header, one for each of the six classes.
TypeCell DurationClass::cell;
TypeCell EstimatedUsdClass::cell;
TypeCell UnpricedClass::cell;
TypeCell AmountClass::cell;
TypeCell LineItemClass::cell;
TypeCell TotalClass::cell;

namespace {

// ---- Duration ----

struct SecondsArgs {
  // The single "seconds" field that both static constructors bind by name through params.
  double seconds = 0;
  static constexpr auto params = arguments(required("seconds", &SecondsArgs::seconds));
};

// The template argument selects the measured or projected factory. Any error from the factory is
// raised through raise_error instead of producing an object.
template <domain::Provenance P>
PyObject* duration_new_body(PyObject*, SecondsArgs&& a) {
  auto d = P == domain::Provenance::Measured ? domain::Duration::measured(a.seconds)
                                             : domain::Duration::projected(a.seconds);
  if (!d) return raise_error(d.error());
  return duration_into_py(*d);
}

// Each accessor reads the wrapped value through dur. str and repr defer to the domain's display
// and repr text.
const domain::Duration& dur(PyObject* self) { return value_of<DurationClass>(self); }
PyObject* duration_seconds(PyObject* self) { return to_py(dur(self).seconds_float()); }
PyObject* duration_provenance(PyObject* self) { return to_py(domain::name(dur(self).provenance())); }
PyObject* duration_is_measured(PyObject* self) { return to_py(dur(self).is_measured()); }
PyObject* duration_str(PyObject* self) { return to_py(dur(self).display()); }
PyObject* duration_repr(PyObject* self) { return to_py(dur(self).repr()); }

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
// amount gives the exact decimal text for arithmetic. display_amount uses two places from a dollar
// up and six below, so a figure under a dollar keeps its cents' fractions.
PyObject* usd_amount(PyObject* self) { return to_py(usd(self).usd.text()); }
PyObject* usd_display_amount(PyObject* self) { return to_py(usd(self).display_amount()); }
PyObject* usd_str(PyObject* self) { return to_py(usd(self).display()); }
PyObject* usd_repr(PyObject* self) { return to_py(usd(self).repr()); }

// Each entry leaves the setter null, which makes the attribute read-only in CPython. The all-null
// entry ends the table.
PyGetSetDef g_usd_getset[] = {
    {"amount", getter_entry, nullptr, "The figure at full precision, as exact decimal text.",
     getter_closure(usd_amount)},
    {"display_amount", getter_entry, nullptr,
     "The figure at display precision: two places from a dollar up, six below.", getter_closure(usd_display_amount)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Unpriced ----

const domain::Unpriced& unpriced(PyObject* self) { return value_of<UnpricedClass>(self); }
PyObject* unpriced_reason(PyObject* self) { return to_py(unpriced(self).reason); }
PyObject* unpriced_str(PyObject* self) { return to_py(unpriced(self).display()); }
PyObject* unpriced_repr(PyObject* self) { return to_py(unpriced(self).repr()); }

// One read-only attribute; the all-null row is the terminator CPython scans for.
PyGetSetDef g_unpriced_getset[] = {
    {"reason", getter_entry, nullptr, "Why no rate applies.", getter_closure(unpriced_reason)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Amount ----

const domain::Amount& amount(PyObject* self) { return value_of<AmountClass>(self); }
PyObject* amount_kind(PyObject* self) { return to_py(amount(self).kind()); }
// Returns a new EstimatedUsd when estimate() yields a pointer, and None otherwise.
PyObject* amount_usd(PyObject* self) {
  const auto* e = amount(self).estimate();
  return e ? estimated_usd_into_py(e->usd) : none();
}
// The mirror of amount_usd: a new Unpriced object when unpriced() yields a pointer, and None
// otherwise.
PyObject* amount_unpriced(PyObject* self) {
  const auto* u = amount(self).unpriced();
  return u ? make_object<UnpricedClass>(*u) : none();
}
PyObject* amount_str(PyObject* self) { return to_py(amount(self).display()); }
PyObject* amount_repr(PyObject* self) { return to_py(amount(self).repr()); }

// kind, usd and unpriced let Python branch on the held alternative without type checks.
PyGetSetDef g_amount_getset[] = {
    {"kind", getter_entry, nullptr, "\"estimated-usd\" or \"unpriced\".", getter_closure(amount_kind)},
    {"usd", getter_entry, nullptr, "The estimate, or None when no rate is published.", getter_closure(amount_usd)},
    {"unpriced", getter_entry, nullptr, "Why there is no estimate, or None when the line was priced.",
     getter_closure(amount_unpriced)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- LineItem ----

const domain::LineItem& item(PyObject* self) { return value_of<LineItemClass>(self); }
PyObject* item_phase(PyObject* self) { return to_py(domain::name(item(self).phase)); }
// An item with no billing line, a phase without a published rate, reads as None.
PyObject* item_line(PyObject* self) {
  const auto& line = item(self).line;
  return line ? to_py(domain::name(*line)) : none();
}
PyObject* item_quantity(PyObject* self) { return to_py(item(self).quantity.text()); }
PyObject* item_display_quantity(PyObject* self) { return to_py(item(self).display_quantity()); }
PyObject* item_unit(PyObject* self) { return to_py(item(self).unit); }
// A new Amount wrapper is built from the item's amount on every read.
PyObject* item_amount(PyObject* self) { return make_object<AmountClass>(item(self).amount); }
PyObject* item_duration(PyObject* self) {
  const auto& d = item(self).duration;
  return d ? duration_into_py(*d) : none();
}
PyObject* item_note(PyObject* self) { return to_py(item(self).note); }
// Serialises through to_json and json.loads, so the dict's keys match the domain's JSON output
// exactly.
PyObject* item_to_dict(PyObject* self) { return json_value_into_py_dict(item(self).to_json()); }
PyObject* item_str(PyObject* self) { return to_py(item(self).display()); }
PyObject* item_repr(PyObject* self) { return to_py(item(self).repr()); }

// The "to_dict($self)\n--\n\n" prefix is CPython's text-signature form, which inspect uses to show
// the method's signature.
PyMethodDef g_item_methods[] = {
    {"to_dict", reinterpret_cast<PyCFunction>(noargs_entry<item_to_dict>), METH_NOARGS,
     "to_dict($self)\n--\n\nThe line item as a dict; an unpriced line has no \"usd\" key."},
    {nullptr, nullptr, 0, nullptr},
};

// All eight attributes are read-only. quantity is exact text, while display_quantity is the
// six-place form.
PyGetSetDef g_item_getset[] = {
    {"phase", getter_entry, nullptr, "The lifecycle phase.", getter_closure(item_phase)},
    {"line", getter_entry, nullptr, "The billing line, or None for a phase with no published rate.",
     getter_closure(item_line)},
    {"quantity", getter_entry, nullptr, "What was consumed, exact.", getter_closure(item_quantity)},
    {"display_quantity", getter_entry, nullptr, "The quantity rounded half to even to 6 places.",
     getter_closure(item_display_quantity)},
    {"unit", getter_entry, nullptr, "The quantity's unit.", getter_closure(item_unit)},
    {"amount", getter_entry, nullptr, "What it costs: an estimate, or unpriced.", getter_closure(item_amount)},
    {"duration", getter_entry, nullptr, "The span behind the quantity, or None.", getter_closure(item_duration)},
    {"note", getter_entry, nullptr, "How the figure was reached.", getter_closure(item_note)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Total ----

const domain::Total& total(PyObject* self) { return value_of<TotalClass>(self); }
// The floor leaves out every unpriced line, so when is_lower_bound is true it understates the full
// cost.
PyObject* total_floor(PyObject* self) { return estimated_usd_into_py(total(self).floor()); }
PyObject* total_is_lower_bound(PyObject* self) { return to_py(total(self).is_lower_bound()); }
PyObject* total_unpriced_reasons(PyObject* self) { return to_py(total(self).unpriced_reasons()); }
PyObject* total_str(PyObject* self) { return to_py(total(self).display()); }
PyObject* total_repr(PyObject* self) { return to_py(total(self).repr()); }

// unpriced_reasons keeps report order, so its entries line up with the unpriced line items as they
// appear.
PyGetSetDef g_total_getset[] = {
    {"floor", getter_entry, nullptr, "Everything that could be priced. For a lower bound this is **not** the total.",
     getter_closure(total_floor)},
    {"is_lower_bound", getter_entry, nullptr, "True when line items with no published rate are missing from the floor.",
     getter_closure(total_is_lower_bound)},
    {"unpriced_reasons", getter_entry, nullptr, "Why each unpriced line could not be priced, in report order.",
     getter_closure(total_unpriced_reasons)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Duration alone is built from its Member table through class_spec; the other classes fill their
// ClassSpec fields directly.
const ClassSpec& DurationClass::spec() {
  static const ClassSpec s = class_spec<kDurationSurface>(
      "tarnwick.Duration", sizeof(Instance<domain::Duration>), dealloc_entry<DurationClass>);
  return s;
}

const ClassSpec& EstimatedUsdClass::spec() {
  // The fields are given in order: qualified name, class doc, instance size, the str and repr
  // slots, the method table (null here, since there are no methods), the getset table and the
  // dealloc entry.
  static const ClassSpec s = {
      "tarnwick.EstimatedUsd",
      "Dollars derived from published rates. Not the bill.",
      sizeof(Instance<domain::EstimatedUsd>),
      {slot(Py_tp_str, unary_entry<usd_str>), slot(Py_tp_repr, unary_entry<usd_repr>)},
      nullptr,
      g_usd_getset,
      dealloc_entry<EstimatedUsdClass>,
  };
  return s;
}

const ClassSpec& UnpricedClass::spec() {
  static const ClassSpec s = {
      "tarnwick.Unpriced",
      "A quantity we can measure but cannot price, because no rate is published.",
      sizeof(Instance<domain::Unpriced>),
      {slot(Py_tp_str, unary_entry<unpriced_str>), slot(Py_tp_repr, unary_entry<unpriced_repr>)},
      nullptr,
      g_unpriced_getset,
      dealloc_entry<UnpricedClass>,
  };
  return s;
}

const ClassSpec& AmountClass::spec() {
  static const ClassSpec s = {
      "tarnwick.Amount",
      "What a line item's cost can be: an estimate, or unpriced.",
      sizeof(Instance<domain::Amount>),
      {slot(Py_tp_str, unary_entry<amount_str>), slot(Py_tp_repr, unary_entry<amount_repr>)},
      nullptr,
      g_amount_getset,
      dealloc_entry<AmountClass>,
  };
  return s;
}

const ClassSpec& LineItemClass::spec() {
  // The only class here with a method table; it supplies to_dict.
  static const ClassSpec s = {
      "tarnwick.LineItem",
      "One phase's one billing line: what was consumed, and what that costs.",
      sizeof(Instance<domain::LineItem>),
      {slot(Py_tp_str, unary_entry<item_str>), slot(Py_tp_repr, unary_entry<item_repr>)},
      g_item_methods,
      g_item_getset,
      dealloc_entry<LineItemClass>,
  };
  return s;
}

const ClassSpec& TotalClass::spec() {
  static const ClassSpec s = {
      "tarnwick.Total",
      "A report's total, which is a lower bound whenever anything is unpriced.",
      sizeof(Instance<domain::Total>),
      {slot(Py_tp_str, unary_entry<total_str>), slot(Py_tp_repr, unary_entry<total_repr>)},
      nullptr,
      g_total_getset,
      dealloc_entry<TotalClass>,
  };
  return s;
}

PyObject* duration_into_py(const domain::Duration& d) { return make_object<DurationClass>(d); }

// Wraps a bare Decimal in EstimatedUsd, so callers with only a figure need not build the domain
// type.
PyObject* estimated_usd_into_py(const domain::Decimal& value) {
  return make_object<EstimatedUsdClass>(domain::EstimatedUsd{value});
}

PyObject* line_item_into_py(const domain::LineItem& i) { return make_object<LineItemClass>(i); }

PyObject* line_items_into_py(const std::vector<domain::LineItem>& items) {
  return list_of(items, [](const domain::LineItem& i) { return line_item_into_py(i); });
}

PyObject* total_into_py(const domain::Total& t) { return make_object<TotalClass>(t); }

// out is reset first, so None returns true with an empty optional and any object that is not a
// Duration returns false with out empty.
bool from_py(PyObject* obj, const char*, std::optional<domain::Duration>& out, Adl) {
  out.reset();
  if (obj == Py_None) return true;
  const domain::Duration* d = instance_value<DurationClass>(obj);
  if (d) out = *d;
  return d != nullptr;
}

// Round-trips the value through compact JSON text and json.loads; a load failure returns nullptr
// with the parser's exception.
PyObject* json_value_into_py_dict(const domain::JsonValue& value) {
  PyObject* r = json_loads(value.dump());
  if (!r) return nullptr;
  // A parsed list or scalar is refused with a wrong-type error naming dict, and the parsed object
  // is released first.
  if (!PyDict_Check(r)) {
    set_wrong_type(r, "dict");
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

}  // namespace tarnwick::python
