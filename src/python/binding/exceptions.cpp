#include "python/binding/exceptions.hpp"

#include "python/binding/frame.hpp"

#include <array>
#include <cstring>
#include <mutex>

namespace tarnwick::python {
namespace {

struct ClassSpec {
  const char* qualified_name;
  const char* doc;
};

constexpr ClassSpec kBase = {
    "tarnwick.RozuzedError",
    "Base of every exception this library raises. Carries `.code`, `.kind`, `.wire_kind`, and "
    "`.retryable` so nothing has to parse a message."};

constexpr std::array<ClassSpec, core::kErrorKindCount> kKinds = {{
    {"tarnwick.UnexpectedError",
     "ERR_UNEXPECTED \u2014 no handler claimed this. A bug in the client, not the platform."},
    {"tarnwick.InvalidArgError",
     "ERR_INVALID_ARG \u2014 refused locally, before any AWS call. Every trap closure lands here."},
    {"tarnwick.RetryableError", "ERR_RETRYABLE \u2014 transient. Run the identical request again."},
    {"tarnwick.CredentialsError",
     "ERR_CREDENTIALS \u2014 an identity is wrong or absent; waiting will not fix it."},
    {"tarnwick.ProtocolError",
     "ERR_PROTOCOL \u2014 the daemon rejected the request on its merits. Read `.wire_kind` to tell a "
     "400 from a 404."},
    {"tarnwick.BuildWedgedError",
     "ERR_BUILD_WEDGED \u2014 the image build was never scheduled: the clientToken replay signature."},
    {"tarnwick.LaunchDiedError",
     "ERR_LAUNCH_DIED \u2014 the RozuzED reached a terminal state before RUNNING. Read the message's "
     "stateReason."},
    {"tarnwick.WindowClosedError",
     "ERR_WINDOW_CLOSED \u2014 the RozuzED ended before the resume (the suspended window, the maximum "
     "duration, or a terminate), and it can't be resumed; launch a new one. The suspended window "
     "ends a VM the idle policy suspended; an explicit suspend stayed resumable 1283 s into a 60 s "
     "window (measured 2026-10-12, us-east-1)."},
    {"tarnwick.PlatformError", "ERR_PLATFORM \u2014 a control-plane failure with no more specific class."},
    {"tarnwick.TimeoutError",
     "ERR_TIMEOUT \u2014 a client-side deadline elapsed. The VM and the exec are untouched."},
    {"tarnwick.InterruptedError",
     "ERR_INTERRUPTED \u2014 interrupted after launch; teardown ran and any leak is named."},
    {"tarnwick.PreconditionError", "ERR_PRECONDITION \u2014 a prerequisite is missing."},
    {"tarnwick.ExecFailedError",
     "ERR_EXEC_FAILED \u2014 the sandbox worked and the command in it exited non-zero. The one "
     "failure that means nothing is wrong with the platform."},
}};

// A process-wide cell filled once and never emptied: the classes outlive any module
// object, so a reload hands out the very same classes.
struct Cell {
  std::once_flag once;
  PyObject* value = nullptr;  // the one strong reference, kept for the process
};

Cell g_base;
std::array<Cell, core::kErrorKindCount> g_kinds;

// Fills the cell under the one-time initialisation. The caller holds the GIL; it gives it
// up before waiting so that a thread creating the class can always take it.
PyObject* get_or_create(Cell& cell, const ClassSpec& spec, PyObject* (*base)()) {
  if (PyObject* v = cell.value) return Py_NewRef(v);
  PyThreadState* saved = PyEval_SaveThread();
  std::call_once(cell.once, [&] {
    with_gil([&] {
      PyObject* b = base();
      if (b) {
        cell.value = PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, b, nullptr);
        Py_DECREF(b);
      }
      if (!cell.value) {
        // Not expected with these fixed names; the caller reports it.
        PyErr_Clear();
      }
    });
  });
  restore_thread(saved, gil_depth());
  if (!cell.value) {
    raise_internal_fault("Failed to initialize new exception type.");
    return nullptr;
  }
  return Py_NewRef(cell.value);
}

PyObject* exception_base() { return Py_NewRef(PyExc_Exception); }

// Stores `cls` in an empty cell; a filled cell keeps its class.
void adopt(Cell& cell, PyObject* cls) {
  std::call_once(cell.once, [&] { cell.value = Py_NewRef(cls); });
}

}  // namespace

PyObject* rozuzed_error_type() { return get_or_create(g_base, kBase, exception_base); }

PyObject* exception_class_for_kind(core::ErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  if (i >= kKinds.size()) i = 0;
  return get_or_create(g_kinds[i], kKinds[i], rozuzed_error_type);
}

PyObject* error_into_exception(const core::Error& error) {
  PyObject* cls = exception_class_for_kind(error.kind());
  if (!cls) return nullptr;
  const std::string& msg = error.message();
  PyObject* exc = PyObject_CallFunction(cls, "s#", msg.data(), static_cast<Py_ssize_t>(msg.size()));
  Py_DECREF(cls);
  if (!exc) return nullptr;
  auto set = [&](const char* attr, PyObject* value) {
    if (!value || PyObject_SetAttrString(exc, attr, value) < 0) PyErr_Clear();
    Py_XDECREF(value);
  };
  std::string_view code = error.code();
  set("code", PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
  set("kind", PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
  if (auto wire = error.wire_kind()) {
    std::string_view w = core::name(*wire);
    set("wire_kind", PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size())));
  } else {
    set("wire_kind", Py_NewRef(Py_None));
  }
  set("retryable", Py_NewRef(error.retryable() ? Py_True : Py_False));
  return exc;
}

std::nullptr_t raise_error(const core::Error& error) {
  PyObject* exc = error_into_exception(error);
  if (exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

namespace {

// Takes the current exception out of the thread state as one exception object.
Ref fetch_current() noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

// With the lock held: the error's exception, or whatever the interpreter raised instead.
Ref convert_locked(const core::Error& error) {
  if (PyObject* exc = error_into_exception(error)) return Ref::steal(exc);
  return fetch_current();
}

}  // namespace

std::nullptr_t PendingError::restore() noexcept {
  if (PyObject* exc = exception_.get()) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    exception_.reset();
  } else {
    raise_internal_fault("an error could not be turned into its exception while the interpreter was shutting down");
  }
  return nullptr;
}

PendingError pyerr_from_error(core::Error error) {
  // The frame's count tells whether this thread holds the lock: every entry from the
  // interpreter and every taking of the lock goes through it, every release zeroes it.
  if (gil_depth() > 0) return PendingError(convert_locked(error));
  // Nothing touches Python once the interpreter is going away.
  if (python_finalizing()) return PendingError();
  PendingError converted;
  with_gil([&] { converted = PendingError(convert_locked(error)); });
  return converted;
}

int adopt_exception_classes(PyObject* tarnwick_module) {
  PyObject* base = PyObject_GetAttrString(tarnwick_module, "RozuzedError");
  if (!base) return -1;
  adopt(g_base, base);
  Py_DECREF(base);
  for (std::size_t i = 0; i < core::kErrorKindCount; ++i) {
    const char* dot = std::strrchr(kKinds[i].qualified_name, '.');
    PyObject* cls = PyObject_GetAttrString(tarnwick_module, dot + 1);
    if (!cls) return -1;
    adopt(g_kinds[i], cls);
    Py_DECREF(cls);
  }
  return 0;
}

}  // namespace tarnwick::python
