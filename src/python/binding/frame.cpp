#include "python/binding/frame.hpp"

#include "edges/runtime/process_exit.hpp"
#include "edges/runtime/shared_runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tarnwick::python {

void fault(std::string text) { throw InternalFault{std::move(text)}; }

// ---- the internal-fault class ----

namespace {

std::once_flag g_fault_once;
PyObject* g_fault_type = nullptr;  // kept for the process

constexpr const char* kFaultName = "tarnwick.InternalFault";
constexpr const char* kFaultDoc =
    "An internal fault of the tarnwick module: a bug in the client, not a failure of the platform. It "
    "derives from BaseException so that a handler for Exception does not hide it.";

[[noreturn]] void abort_at_boundary() noexcept {
  std::fputs("tarnwick: an uncaught fault reached the interpreter boundary and could not be raised; aborting\n",
             stderr);
  std::abort();
}

}  // namespace

PyObject* internal_fault_type() {
  if (PyObject* t = g_fault_type) return Py_NewRef(t);
  // Wait for a creating thread without the lock, so that it can always take it.
  PyThreadState* saved = PyEval_SaveThread();
  std::call_once(g_fault_once, [] {
    with_gil([] {
      g_fault_type = PyErr_NewExceptionWithDoc(kFaultName, kFaultDoc, PyExc_BaseException, nullptr);
      if (!g_fault_type) PyErr_Clear();
    });
  });
  restore_thread(saved, gil_depth());
  return Py_XNewRef(g_fault_type);
}

void raise_internal_fault(std::string_view text) noexcept {
  try {
    PyObject* type = internal_fault_type();
    if (!type) abort_at_boundary();
    std::string msg(text.empty() ? std::string_view("an internal fault without a message") : text);
    PyObject* message = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
    if (!message) {
      // Not valid UTF-8: keep what can be shown.
      PyErr_Clear();
      message = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    }
    if (!message) abort_at_boundary();
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    Py_DECREF(type);
  } catch (...) {
    abort_at_boundary();
  }
}

void report_unraisable_fault(const char* text) noexcept {
  raise_internal_fault(text);
  PyErr_WriteUnraisable(nullptr);
}

// ---- lock bookkeeping and deferred releases ----

namespace {

// This thread's frames: how many hold the interpreter lock, its nested holds of the exit gate,
// and whether one of them is released by the outermost frame (one thread-local block, looked
// up once per function).
struct ThreadFrames {
  int depth = 0;
  int holds = 0;
  bool frame_hold = false;
};
thread_local ThreadFrames t_frames;

struct Pending {
  std::mutex mutex;
  std::vector<PyObject*> refs;
};
// Replaced, never freed, in a child of fork(): a thread that held the mutex is gone there.
std::atomic<Pending*> g_pending{nullptr};
std::atomic<bool> g_any_pending{false};
std::once_flag g_pending_once;

void reset_pending_in_child() {
  g_pending.store(new Pending());
  g_any_pending.store(false);
}

Pending& pending() {
  std::call_once(g_pending_once, [] {
    g_pending.store(new Pending());
    pthread_atfork(nullptr, nullptr, reset_pending_in_child);
  });
  return *g_pending.load();
}

// The exit gate (see `enter_python`).
std::atomic<bool> g_finalizing{false};
// Threads past the gate and not yet out (each thread counts once, however deep its holds).
std::atomic<int> g_inside{0};
// The thread that runs the interpreter's shutdown, set before `g_finalizing`.
std::atomic<pthread_t> g_finalizer{};
constexpr auto kExitWait = std::chrono::seconds(5);

bool on_finalizer_thread() noexcept { return pthread_equal(g_finalizer.load(), pthread_self()) != 0; }

// A thread that may not come back into a finalizing interpreter waits here for the process to
// end: the interpreter would end it by unwinding it through frames that cannot take that.
[[noreturn]] void stay_out_of_python() noexcept {
  for (;;) ::pause();
}

// A child of fork() has only the forking thread: the holds of the others are gone with them.
void reset_gate_in_child() noexcept { g_inside.store(t_frames.holds > 0 ? 1 : 0); }

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  g_finalizer.store(pthread_self());
  g_finalizing.store(true);
  // Let the threads inside Python under our frames (a callback, a blocking call converting
  // its answer) leave before the interpreter goes away; one stuck there longer than the bound
  // is left to the interpreter. This thread's own hold, if any, is not waited for.
  const int own = t_frames.holds > 0 ? 1 : 0;
  if (g_inside.load() > own) {
    PyThreadState* saved = PyEval_SaveThread();
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    while (g_inside.load() > own && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(saved);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook = {"_tarnwick_interpreter_exit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

int& gil_depth() noexcept { return t_frames.depth; }

void drain_pending_releases() noexcept {
  if (!g_any_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> refs;
  {
    Pending& p = pending();
    std::lock_guard lock(p.mutex);
    refs.swap(p.refs);
    g_any_pending.store(false, std::memory_order_release);
  }
  for (PyObject* r : refs) Py_DECREF(r);
}

void release_ref(PyObject* obj) noexcept {
  if (!obj) return;
  if (t_frames.depth > 0) {
    Py_DECREF(obj);
    return;
  }
  try {
    Pending& p = pending();
    std::lock_guard lock(p.mutex);
    p.refs.push_back(obj);
    g_any_pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory for the queue: leaking one reference beats touching Python unlocked.
  }
}

void pin_worker_thread_state() {
  thread_local bool pinned = false;
  if (pinned || !edges::on_worker_thread()) return;
  pinned = true;
  PyGILState_Ensure();  // this hold is never released: the thread state stays
  PyEval_SaveThread();  // ... but the lock is given back at once
}

bool python_finalizing() noexcept { return g_finalizing.load(); }

bool enter_python() noexcept {
  auto& frames = t_frames;
  if (frames.holds > 0) {
    ++frames.holds;
    return true;
  }
  // Counted first, checked second: the exit hook sets the flag first and counts second, so
  // one of the two always sees the other.
  g_inside.fetch_add(1);
  if (g_finalizing.load() && !on_finalizer_thread()) {
    g_inside.fetch_sub(1);
    return false;
  }
  frames.holds = 1;
  return true;
}

void leave_python() noexcept {
  if (--t_frames.holds == 0) g_inside.fetch_sub(1);
}

bool python_closed_to_this_thread() noexcept {
  if (!g_finalizing.load()) return false;
  const auto& frames = t_frames;
  return !frames.frame_hold && frames.holds == 0 && !on_finalizer_thread();
}

void restore_thread(PyThreadState* state, int depth) noexcept {
  auto& frames = t_frames;
  if (!frames.frame_hold) {
    if (!enter_python()) stay_out_of_python();
    frames.frame_hold = true;
  }
  PyEval_RestoreThread(state);
  frames.depth = depth;
  if (depth == 0) leave_outermost_frame();
}

void leave_outermost_frame() noexcept {
  auto& frames = t_frames;
  if (!frames.frame_hold) return;
  frames.frame_hold = false;
  leave_python();
}

void exit_frame() noexcept {
  auto& frames = t_frames;
  if (--frames.depth == 0 && frames.frame_hold) leave_outermost_frame();
}

// The end of the interpreter's finalization, before the process's exit handlers (and the
// destructors of statics made late, which run before an exit handler registered early): the
// runtime's native work stops here (see edges/runtime/process_exit.hpp). Python is gone by now.
static void finish_native_work_at_finalization() { edges::finish_native_work(); }

void watch_for_finalization() noexcept {
  static bool registered = false;  // the lock is held
  if (registered) return;
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, reset_gate_in_child);
    // The process's own exit handler stays for an embedder that exits without finalizing.
    edges::watch_process_exit();
    Py_AtExit(finish_native_work_at_finalization);
  });
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* hook = atexit ? PyCFunction_New(&g_exit_hook, nullptr) : nullptr;
  PyObject* r = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  registered = r != nullptr;
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(hook);
  Py_XDECREF(atexit);
}

// ---- exceptions ----

void add_argument_note(const char* name) noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  if (value) {
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
    PyObject* r = note ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
    if (!r) PyErr_Clear();  // no notes here: the exception goes on without one
    Py_XDECREF(r);
    Py_XDECREF(note);
  }
  PyErr_Restore(type, value, tb);
}

void continue_fault_if_pending() {
  if (!PyErr_Occurred()) return;
  PyObject* ft = internal_fault_type();
  if (!ft) return;
  bool is_fault = PyErr_ExceptionMatches(ft);
  Py_DECREF(ft);
  if (!is_fault) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = "an internal fault";
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* c = PyUnicode_AsUTF8AndSize(s, nullptr)) text = c;
      Py_DECREF(s);
    }
    PyErr_Clear();
  }
  std::fputs("tarnwick: an internal fault raised inside a callback continues outward:\n", stderr);
  PyErr_Restore(type, value, tb);
  PyErr_PrintEx(0);
  throw InternalFault{std::move(text)};
}

std::nullptr_t type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

PyObject* getter_entry(PyObject* self, void* closure) noexcept {
  auto body = reinterpret_cast<GetterBody>(closure);
  return guarded([&] { return body(self); }, static_cast<PyObject*>(nullptr));
}

}  // namespace tarnwick::python
