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

// The exception instance for an error (the lock is held): its kind's class called with the
// message alone, with `code`, `kind`, `wire_kind` and `retryable` set on it (a failure to
// set one is ignored). Null with an exception set when the instance cannot be made.
PyObject* error_into_exception(const core::Error& error);
// Sets the error's exception as the current exception; answers null for the caller.
std::nullptr_t raise_error(const core::Error& error);

// Fills the empty class cells with the classes of an already imported `tarnwick` module,
// so that a second extension built from this code (the test extension) raises the very
// classes the module exports. 0, or -1 with an exception set.
int adopt_exception_classes(PyObject* tarnwick_module);

}  // namespace tarnwick::python
