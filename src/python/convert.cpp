/*
 * Out-of-line conversions: a string-to-string map as a dict, a call into the interpreter's
 * `json.loads`, and the check that turns a null call result into a set exception.
 */
#include "python/convert.hpp"

namespace tarnwick::python {

// A non-template exact match for string maps, which overload resolution picks over the generic map
// template.
PyObject* to_py(const std::map<std::string, std::string>& m) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [k, v] : m) {
    PyObject* key = to_py(k);
    PyObject* value = key ? to_py(v) : nullptr;
    // A failed key skips making the value, and a missing value makes `rc` -1. `PyDict_SetItem`
    // does not take the references, so both are released whether or not insertion happened.
    int rc = value ? PyDict_SetItem(dict, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* import_json_module() { return PyImport_ImportModule("json"); }

PyObject* json_loads(std::string_view text) {
  PyObject* json = import_json_module();
  if (!json) return nullptr;
  PyObject* arg = to_py(text);
  PyObject* r = arg ? PyObject_CallMethod(json, "loads", "O", arg) : nullptr;
  Py_XDECREF(arg);
  Py_DECREF(json);
  // Every failure path (import, string conversion, the call itself) reaches here as null, so the
  // check sees it.
  return checked_call_result(r);
}

PyObject* checked_call_result(PyObject* result) {
  if (!result) {
    // Makes sure a null result always carries an exception before the fault is passed outward.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    continue_fault_if_pending();
  }
  return result;
}

}  // namespace tarnwick::python
