// The fourteen exception classes through which every failure reaches Python.
#pragma once

#include "core/error.hpp"
#include "python/py.hpp"

namespace tarnwick::python {

// A new reference to the base class `RozuzedError`, created on first use; null with an
// exception set if the interpreter refuses to create it.
PyObject* rozuzed_error_type();
// A new reference to the class of one kind, created on first use.
PyObject* exception_class_for_kind(core::ErrorKind kind);

}  // namespace tarnwick::python
