/*
 * Exposes two Python timeout classes, BuildHookTimeout and RunHookTimeout, from one set of
 * helpers, most of them templated on the class. Construction parses one required `seconds`
 * argument and hands it to the core value's `make`. If `make` refuses, its error is raised;
 * otherwise the new object holds the made value. Both classes share the `seconds` getter and
 * `str`, which pick the right layout through a type check. `repr` and the `MAX_SECS` class
 * attribute are instantiated per class, and each class's spec is built once, in a function-local
 * static.
 */
#include "python/sandbox/hook_timeouts.hpp"

#include <string>

#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/exceptions.hpp"

namespace tarnwick::python {

TypeCell BuildHookTimeoutClass::cell;
TypeCell RunHookTimeoutClass::cell;

namespace {

// The only constructor argument; because it is required, parsing always overwrites the zero
// default before `timeout_new` sees it.
struct SecondsArgs {
  std::uint32_t seconds = 0;
  static constexpr auto params = arguments(required("seconds", &SecondsArgs::seconds));
};
// Each class gets its own ArgSpec; the two differ only in the class name passed alongside
// `__new__`.
constexpr ArgSpec kBuildNew = arg_spec<SecondsArgs>("__new__", "BuildHookTimeout");
constexpr ArgSpec kRunNew = arg_spec<SecondsArgs>("__new__", "RunHookTimeout");

template <class C>
PyObject* timeout_new(PyTypeObject* type, SecondsArgs&& a) {
  // Range checking belongs to the core value: `make` returns an error result for seconds outside
  // its bounds, and that error is raised. Going by the docstrings, 0 or 3601 is refused for a
  // build hook, and 61 for a run hook.
  auto t = C::Value::make(a.seconds);
  if (!t) return raise_error(t.error());
  return make_object_of<C>(type, *t);
}

// The seconds of either class; the two layouts differ only in their value's type.
std::uint32_t seconds_of(PyObject* self) {
  // The type check has to come first, because reading a RunHookTimeout through BuildHookTimeout's
  // value type would use the wrong layout. Anything that is not a RunHookTimeout is read as a
  // BuildHookTimeout, so `self` must be an instance of one of the two classes.
  if (PyObject_TypeCheck(self, class_type<RunHookTimeoutClass>())) return value_of<RunHookTimeoutClass>(self).seconds();
  return value_of<BuildHookTimeoutClass>(self).seconds();
}

// Shared by both classes: "45s".
PyObject* timeout_str(PyObject* self) { return to_py(std::to_string(seconds_of(self)) + "s"); }
// Registered once in the shared getset table; `seconds_of` makes it correct for both classes.
PyObject* timeout_seconds(PyObject* self) { return to_py(seconds_of(self)); }

template <class C>
PyObject* timeout_repr(PyObject* self) {
  // Unlike `str`, which gives "30s", `repr` names the class, using the short name from its spec,
  // followed by the seconds in parentheses.
  return to_py(std::string(short_name(C::spec())) + "(" + std::to_string(value_of<C>(self).seconds()) + ")");
}

template <class C>
int timeout_attributes(PyObject* type) {
  // Publishes the core type's ceiling as `MAX_SECS` on the class object. It returns -1 if the
  // conversion or the set fails. The temporary is released either way, because
  // PyObject_SetAttrString does not take over the reference.
  PyObject* max = to_py(C::Value::kCeiling);
  int rc = max ? PyObject_SetAttrString(type, "MAX_SECS", max) : -1;
  Py_XDECREF(max);
  return rc;
}

// One table serves both classes because `timeout_seconds` dispatches through `seconds_of`; the
// all-null entry ends the table.
PyGetSetDef g_getset[] = {
    {"seconds", getter_entry, nullptr, "The timeout in whole seconds.", getter_closure(timeout_seconds)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Both specs share `str` and the getset table, but each has its own `__new__`, `repr`, dealloc and
// attribute hook, and an instance size taken from its own core value type.
const ClassSpec& BuildHookTimeoutClass::spec() {
  static const ClassSpec s = {
      "tarnwick.BuildHookTimeout",
      "BuildHookTimeout(seconds)\n--\n\nA timeout for the `ready` or `validate` image-build hook: 1 to 3600 seconds, "
      "both bounds included.",
      sizeof(Instance<core::BuildHookTimeout>),
      {slot(Py_tp_new, new_entry<kBuildNew, filled_new<timeout_new<BuildHookTimeoutClass>>>),
       slot(Py_tp_str, unary_entry<timeout_str>), slot(Py_tp_repr, unary_entry<timeout_repr<BuildHookTimeoutClass>>)},
      nullptr,
      g_getset,
      dealloc_entry<BuildHookTimeoutClass>,
      timeout_attributes<BuildHookTimeoutClass>,
  };
  return s;
}

const ClassSpec& RunHookTimeoutClass::spec() {
  static const ClassSpec s = {
      "tarnwick.RunHookTimeout",
      "RunHookTimeout(seconds)\n--\n\nA timeout for the `run`, `resume`, `suspend` or `terminate` hook: 1 to 60 "
      "seconds, both bounds included.",
      sizeof(Instance<core::RunHookTimeout>),
      {slot(Py_tp_new, new_entry<kRunNew, filled_new<timeout_new<RunHookTimeoutClass>>>),
       slot(Py_tp_str, unary_entry<timeout_str>), slot(Py_tp_repr, unary_entry<timeout_repr<RunHookTimeoutClass>>)},
      nullptr,
      g_getset,
      dealloc_entry<RunHookTimeoutClass>,
      timeout_attributes<RunHookTimeoutClass>,
  };
  return s;
}

}  // namespace tarnwick::python
