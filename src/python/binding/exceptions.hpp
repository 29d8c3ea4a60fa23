// The fourteen exception classes through which every failure reaches Python.
#pragma once

#include "core/error.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/py.hpp"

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
// Sets the error's exception as the current exception; answers null for the caller. The
// lock is held (the form for code that already holds it).
std::nullptr_t raise_error(const core::Error& error);

// An exception made from an error, waiting to be raised by the method it belongs to. It
// owns the exception object, so it may be moved to another thread and dropped on any
// thread (dropped without the lock, the object is released later under it).
class PendingError {
 public:
  PendingError() = default;
  explicit PendingError(Ref exception) noexcept : exception_(std::move(exception)) {}
  // Sets it as the current exception and answers null for the caller (the lock is held).
  // One made while the interpreter was shutting down holds nothing and raises the
  // internal fault instead.
  std::nullptr_t restore() noexcept;
  // The exception object, borrowed; null when it holds nothing.
  PyObject* exception() const noexcept { return exception_.get(); }

 private:
  Ref exception_;
};

// The conversion of every failure path, callable on any thread with or without the lock:
// a thread outside every frame takes the lock for the conversion and gives it back; a
// thread that holds it keeps it. The error is dropped here. Should the exception itself
// not be made, the interpreter's error (or the internal fault) is pending in its place.
PendingError pyerr_from_error(core::Error error);

// Fills the empty class cells with the classes of an already imported `tarnwick` module,
// so that a second extension built from this code (the test extension) raises the very
// classes the module exports. 0, or -1 with an exception set.
int adopt_exception_classes(PyObject* tarnwick_module);

}  // namespace tarnwick::python
