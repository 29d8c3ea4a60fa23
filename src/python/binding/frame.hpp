// The calling frame every entry from the interpreter passes through: the per-thread count
// of frames holding the interpreter lock, the deferred release of references dropped
// without it, the internal-fault exception, and the trampolines of every entry kind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "python/binding/py.hpp"

namespace tarnwick::python {

// The lookup hook of the two conversion overload sets, `from_py` (args.hpp) and `into_py`
// (convert.hpp): every overload takes it last, defaulted, and the frame's templates pass it,
// so an overload declared after those templates, beside the class it converts, is still
// found (through this type's namespace) when a row is instantiated.
struct Adl {};

// An internal fault (a broken invariant, never a user error): thrown inside a body and
// raised by the frame as the internal-fault exception, which derives from BaseException.
struct InternalFault {
  std::string text;
};
[[noreturn]] void fault(std::string text);

// Thrown inside a body once a Python exception has been set: the frame returns its error value
// with that exception pending.
struct ExceptionSet {};

// A new reference to the internal-fault class, created on first use.
PyObject* internal_fault_type();
// Sets the internal-fault exception with `text` as the current exception.
void raise_internal_fault(std::string_view text) noexcept;

// ---- lock bookkeeping ----

// How many frames on this thread hold the interpreter lock.
int& gil_depth() noexcept;
// Releases the references queued while no lock was held (the lock is held).
void drain_pending_releases() noexcept;
// Drops one strong reference: at once when this thread is inside a frame, otherwise it is
// queued and released the next time a frame takes the lock.
void release_ref(PyObject* obj) noexcept;

// Gives up the exit gate's hold of a thread whose outermost frame ends (see `restore_thread`).
void leave_outermost_frame() noexcept;
// Leaves one frame: the lock count goes down, and the outermost gives up the gate's hold.
void exit_frame() noexcept;

// Entered by every trampoline. The outermost one also gives up the exit gate's hold that a
// blocking call took when it came back into the interpreter (see `GilReleased`).
class FrameScope {
 public:
  FrameScope() noexcept {
    ++gil_depth();
    drain_pending_releases();
  }
  ~FrameScope() { exit_frame(); }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
};

// Takes the lock back on a thread that gave it up with PyEval_SaveThread, through the exit
// gate (see `enter_python`), and sets the frame count to `depth`: a thread that may not enter
// the interpreter any more (a daemon thread while the interpreter finalizes, which the
// interpreter would end by unwinding it through frames that cannot take that) waits here
// until the process exits. The gate's hold lasts until the thread leaves its outermost frame.
void restore_thread(PyThreadState* state, int depth) noexcept;
// True when `restore_thread` would keep this thread out of the interpreter for good, so that
// what it holds can be let go first.
bool python_closed_to_this_thread() noexcept;

// Gives the interpreter lock up for a scope and takes it back on every exit, unwinding
// included, through `restore_thread`; queued releases are applied once it is held again.
class GilReleased {
 public:
  GilReleased() noexcept : saved_(gil_depth()) {
    gil_depth() = 0;
    state_ = PyEval_SaveThread();
  }
  ~GilReleased() {
    restore_thread(state_, saved_);
    drain_pending_releases();
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  int saved_;
  PyThreadState* state_;
};

// Keeps one thread state for the life of a runtime worker, so that taking the lock there
// does not create and destroy a thread state every time.
void pin_worker_thread_state();

// Takes the interpreter lock on a thread that may not hold it (a runtime worker, a caller's
// thread inside a blocking call). Such code goes through `with_gil`, which keeps the
// interpreter from finalizing under it.
class GilHeld {
 public:
  // Not noexcept: on an interpreter that is shutting down the thread may be ended here.
  GilHeld() : state_((pin_worker_thread_state(), PyGILState_Ensure())) {
    ++gil_depth();
    drain_pending_releases();
  }
  ~GilHeld() {
    exit_frame();
    PyGILState_Release(state_);
  }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// The exit gate, passed before every taking of the lock by a thread that does not hold it:
// false once the interpreter began to shut down, when the thread must leave Python alone (the
// thread running the shutdown is always let in). The exit hook waits, for a bounded time,
// until every thread that passed has left. Holds nest within a thread.
bool enter_python() noexcept;
void leave_python() noexcept;

// Runs `fn` under the interpreter lock on a thread that does not hold it (a runtime worker, a
// caller's thread inside a blocking call), unless the interpreter is shutting down; answers
// whether it ran.
template <class F>
bool with_gil(F&& fn) {
  if (!enter_python()) return false;
  struct Leave {
    ~Leave() { leave_python(); }
  } leave;
  GilHeld gil;
  std::forward<F>(fn)();
  return true;
}

// True once the interpreter began to shut down (set by an exit hook registered the first
// time the runtime is reached from Python): background threads then leave Python alone.
bool python_finalizing() noexcept;
// Registers that exit hook; called with the lock held before the runtime is first used.
void watch_for_finalization() noexcept;

// An owned strong reference, released through `release_ref` so that it may be dropped on
// any thread.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A new reference for the caller (the lock is held).
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) release_ref(p);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---- exceptions ----

// Adds "while processing '{name}'" to the pending exception through its `add_note`
// method; a failure to add it is ignored and the exception stays as it was.
void add_argument_note(const char* name) noexcept;
// After a call into Python failed: when the pending exception is the internal fault of a
// frame further in, prints it and continues the fault (throws), so that it reaches the
// outermost frame; otherwise leaves the exception pending and returns.
void continue_fault_if_pending();
// Raises TypeError with `text`.
std::nullptr_t type_error(const std::string& text);

// ---- trampolines ----

// Runs `body` inside the frame; an escaping C++ exception becomes the internal fault.
template <class Body>
auto guarded(Body&& body, decltype(body()) on_error) noexcept -> decltype(body()) {
  FrameScope scope;
  try {
    return body();
  } catch (const ExceptionSet&) {
    return on_error;
  } catch (const InternalFault& f) {
    raise_internal_fault(f.text);
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("an internal fault without a message reached the Python boundary");
  }
  return on_error;
}

// Instance method or module function without parameters.
template <PyObject* (*Body)(PyObject* self)>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return Body(self); }, static_cast<PyObject*>(nullptr));
}

// `repr`, `str`, iteration slots.
template <PyObject* (*Body)(PyObject* self)>
PyObject* unary_entry(PyObject* self) noexcept {
  return guarded([&] { return Body(self); }, static_cast<PyObject*>(nullptr));
}

template <PyObject* (*Body)(PyObject* self, PyObject* other, int op)>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) noexcept {
  return guarded([&] { return Body(self, other, op); }, static_cast<PyObject*>(nullptr));
}

template <Py_hash_t (*Body)(PyObject* self)>
Py_hash_t hash_entry(PyObject* self) noexcept {
  return guarded([&] { return Body(self); }, static_cast<Py_hash_t>(-1));
}

// Every getter: the closure is the getter's own body.
using GetterBody = PyObject* (*)(PyObject* self);
PyObject* getter_entry(PyObject* self, void* closure) noexcept;
inline void* getter_closure(GetterBody body) noexcept { return reinterpret_cast<void*>(body); }

// The destructor form: a fault is reported as unraisable and the destructor completes.
void report_unraisable_fault(const char* text) noexcept;

}  // namespace tarnwick::python
