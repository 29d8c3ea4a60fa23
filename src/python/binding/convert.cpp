/*
 * Parses JSON text with the interpreter's json module; a null call result is handed back only with
 * an exception set.
 */
#include "python/binding/convert.hpp"

namespace tarnwick::python {

PyObject* import_json_module() { return PyImport_ImportModule("json"); }

PyObject* json_loads(std::string_view text) {
  PyObject* json = import_json_module();
  if (!json) return nullptr;
  PyObject* arg = to_py(text);
  PyObject* r = arg ? PyObject_CallMethod(json, "loads", "O", arg) : nullptr;
  Py_XDECREF(arg);
  Py_DECREF(json);
  return checked_call_result(r);
}

PyObject* checked_call_result(PyObject* result) {
  if (!result) {
    // A null result without an exception would leave the caller nothing to raise, hence the
    // SystemError.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    continue_fault_if_pending();
  }
  return result;
}

}  // namespace tarnwick::python
