// The module definition and its one execution step.
#pragma once

#include "python/binding/py.hpp"

namespace tarnwick::python {

inline constexpr const char* kVersion = "1.1.1";

// The module definition, shared by every module object of the process.
PyModuleDef* module_def();
// Registers one name: appends it to `__all__` (created on first use) and sets the
// attribute. Steals nothing; 0 on success, -1 with an exception set.
int add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace tarnwick::python
