#include "python/binding/twin.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "edges/runtime/fork_generation.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

ErasedOutput join_erased(edges::Task<ErasedOutput>& task) { return join_shared_task(task); }

std::shared_ptr<edges::Task<ErasedOutput>> spawn_erased(boost::asio::awaitable<ErasedOutput> op) {
  watch_for_finalization();
  auto rt = edges::shared_runtime();
  if (!rt) fault(rt.error().text);
  return (*rt)->spawn(std::move(op));
}

namespace {

struct TwinState {
  TwinState() = default;
  TwinState(TwinState&&) = default;
  // A coroutine dropped unfinished behaves as if closed.
  ~TwinState() {
    if (task) end();
  }

  const TwinInfo* info = nullptr;
  TwinStart start = nullptr;
  Ref self;
  std::vector<Ref> args;  // as passed, unconverted until the first step
  std::size_t count = 0;
  bool started = false;
  bool finished = false;
  std::unique_ptr<TwinTask> task;
  std::optional<edges::SharedTaskGuard> guard;

  // Ends the coroutine: drops the guard (aborting or detaching an unfinished task), the
  // task, `self` and the arguments.
  void end() {
    finished = true;
    // Nobody awaits any more: the task must not wake a loop when it ends. (A child of fork()
    // leaves a task of its parent alone: it never ends here.)
    if (task) {
      auto core = task->core();
      if (core && core->inherited()) {
        // The parent's task, kept as it is: its last release here would take locks of the
        // parent's runtime (its strand's), which a thread of the parent may have held at the fork.
        core.reset();
        static_cast<void>(task.release());
      } else if (core) {
        core->set_waker(nullptr);
      }
    }
    guard.reset();
    task.reset();
    self.reset();
    args.clear();
  }
};

struct TwinClass {
  using Value = TwinState;
  static const ClassSpec& spec();
  static TypeCell cell;
};
TypeCell TwinClass::cell;

// `loop.call_soon_threadsafe` target: completes the future unless the loop cancelled it.
PyObject* set_result_unless_done(PyObject*, PyObject* future) {
  PyObject* done = PyObject_CallMethod(future, "done", nullptr);
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done < 0) return nullptr;
  if (!is_done) return PyObject_CallMethod(future, "set_result", "O", Py_None);
  Py_RETURN_NONE;
}
PyMethodDef g_set_result_def = {"_tarnwick_wake", set_result_unless_done, METH_O, nullptr};

// Process-lifetime objects, made with the lock held. Plain pointers rather than guarded
// statics: an import may let another thread in, which must not wait on a static's guard
// while it holds the lock.
PyObject* wake_function() {
  static PyObject* fn = nullptr;
  if (!fn) fn = PyCFunction_New(&g_set_result_def, nullptr);
  return fn;
}
PyObject* get_running_loop_function() {
  static PyObject* fn = nullptr;
  if (!fn) {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    PyObject* f = asyncio ? PyObject_GetAttrString(asyncio, "get_running_loop") : nullptr;
    Py_XDECREF(asyncio);
    if (fn) {
      Py_XDECREF(f);  // another thread got here first while the import ran
    } else {
      fn = f;
    }
  }
  return fn;
}

// Wakes the awaiting asyncio task under the interpreter lock: for loops that cannot watch a
// descriptor. It runs on a thread of the blocking pool, never on a runtime worker: the loop's
// own call_soon_threadsafe may take its time (or block), and the worker would hold up every
// other task queued with it meanwhile.
struct Waker {
  Ref loop;
  Ref future;
  void operator()() {
    if (python_finalizing()) return;  // the references go to the deferred queue
    with_gil([&] {
      PyObject* fn = wake_function();
      PyObject* r = fn ? PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OO", fn, future.get()) : nullptr;
      if (r) {
        Py_DECREF(r);
      } else {
        // A closed loop has nobody left to wake.
        PyErr_Clear();
        PyObject* closed = PyObject_CallMethod(loop.get(), "is_closed", nullptr);
        int is_closed = closed ? PyObject_IsTrue(closed) : -1;
        Py_XDECREF(closed);
        PyErr_Clear();
        if (is_closed != 1) report_unraisable_fault("unexpected error in coroutine waker");
      }
      loop.reset();
      future.reset();
    });
  }
};

// The wake of one event loop that needs no interpreter lock: a woken future is queued and,
// when the queue was empty, an eventfd the loop watches is written; the loop's reader then
// completes every queued future on its own thread. Many steps ending together cost the loop
// one wake. Shared by the loop's reader (see `loop_wake_of`) and every waker still out; the
// descriptor lives as long as this object, so a late wake never writes to a descriptor number
// that was reused.
class LoopWake {
 public:
  explicit LoopWake(int fd) : fd_(fd), generation_(edges::fork_generation()) {}
  ~LoopWake() { ::close(fd_); }
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;
  int fd() const noexcept { return fd_; }
  // False in a child of fork() for the parent's wake: its descriptor and the loop's epoll are
  // shared with the parent, which goes on being woken through them, and its lock may be held
  // for good by a thread of the parent. Such a wake is never read, locked, closed or destroyed.
  bool ours() const noexcept { return generation_ == edges::fork_generation(); }
  // Whether a loop may go on being woken through it: not once its reader is gone (the loop was
  // closed).
  bool usable() {
    if (!ours()) return false;
    std::lock_guard lock(mutex_);
    return !closed_;
  }

  // Any thread, with or without the lock: takes over one reference to `future`.
  void wake(PyObject* future) noexcept {
    if (!ours()) {
      release_ref(future);
      return;
    }
    bool first = false;
    bool gone = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        gone = true;
      } else {
        try {
          first = ready_.empty();
          ready_.push_back(future);
        } catch (...) {
          gone = true;  // out of memory for the queue: the step is never taken, as on a closed loop
        }
      }
    }
    if (gone) {
      release_ref(future);
      return;
    }
    if (first) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
  }

  // On the loop's thread, lock held: completes what was woken. A child of fork() running the
  // inherited loop leaves the parent's wake to the parent.
  void drain() {
    if (!ours()) return;
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);  // first: a later wake writes again
    std::vector<PyObject*> ready;
    {
      std::lock_guard lock(mutex_);
      ready.swap(ready_);
    }
    for (PyObject* future : ready) {
      PyObject* r = set_result_unless_done(nullptr, future);
      if (r) {
        Py_DECREF(r);
      } else {
        report_unraisable_fault("unexpected error in coroutine waker");
      }
      Py_DECREF(future);
    }
  }

  // Lock held: the loop is gone; later wakes only drop their futures.
  void close() {
    if (!ours()) return;
    std::vector<PyObject*> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      left.swap(ready_);
    }
    for (PyObject* future : left) Py_DECREF(future);
  }

 private:
  std::mutex mutex_;
  std::vector<PyObject*> ready_;
  const int fd_;
  const std::uint64_t generation_;
  bool closed_ = false;
};

using LoopWakeRef = std::shared_ptr<LoopWake>;
using LoopWakeWeak = std::weak_ptr<LoopWake>;
constexpr const char* kLoopWakeAttr = "_tarnwick_wake";
// The reader the loop watches owns the wake; the loop's attribute only finds it. Closing the
// loop drops its readers, and with them the wake, which lets go of the futures it still holds:
// nothing of a closed loop is kept by a step that ends after it closed. (A wake held by the
// loop itself would keep the loop alive through those futures, in a cycle the collector
// cannot see.)
constexpr const char* kLoopWakeCapsule = "tarnwick.loop_wake";
constexpr const char* kLoopWakeFinder = "tarnwick.loop_wake_finder";

LoopWakeRef* capsule_wake(PyObject* capsule) {
  return static_cast<LoopWakeRef*>(PyCapsule_GetPointer(capsule, kLoopWakeCapsule));
}

void drop_wake_capsule(PyObject* capsule) {
  LoopWakeRef* ref = capsule_wake(capsule);
  if (!ref) {
    PyErr_Clear();
    return;
  }
  if (!(*ref)->ours()) return;  // the parent's, in a child of fork(): kept as it is
  (*ref)->close();
  delete ref;
}

void drop_finder_capsule(PyObject* capsule) {
  delete static_cast<LoopWakeWeak*>(PyCapsule_GetPointer(capsule, kLoopWakeFinder));
  PyErr_Clear();
}

PyObject* on_loop_readable(PyObject* capsule, PyObject*) {
  LoopWakeRef* ref = capsule_wake(capsule);
  if (!ref) return nullptr;
  (*ref)->drain();
  Py_RETURN_NONE;
}
PyMethodDef g_on_readable_def = {"_tarnwick_drain", on_loop_readable, METH_NOARGS, nullptr};

// Loop types found unable to hold or watch our descriptor; they are woken under the lock.
std::vector<PyTypeObject*>& unwatchable_loop_types() {
  static auto* types = new std::vector<PyTypeObject*>();
  return *types;
}

// The wake the loop's attribute finds, when it may still be used. `inherited` tells a loop
// that was running in the parent before fork(): its wake belongs to the parent.
LoopWakeRef found_wake(PyObject* loop, bool& inherited) {
  PyObject* held = PyObject_GetAttrString(loop, kLoopWakeAttr);
  if (!held) {
    PyErr_Clear();
    return nullptr;
  }
  auto* weak = PyCapsule_IsValid(held, kLoopWakeFinder) ? static_cast<LoopWakeWeak*>(PyCapsule_GetPointer(held, kLoopWakeFinder)) : nullptr;
  LoopWakeRef out = weak ? weak->lock() : nullptr;
  Py_DECREF(held);
  if (out && !out->ours()) {
    inherited = true;
    return nullptr;
  }
  if (out && !out->usable()) out.reset();
  return out;
}

// The lock-free wake of `loop`, set up on first use; null when the loop cannot have one, or
// when `inherited` is set: the loop's wake is its parent's (see `found_wake`), and no other may
// be added, since the loop's epoll is shared with the parent too.
// On the loop's thread, lock held; never raises.
LoopWakeRef loop_wake_of(PyObject* loop, bool& inherited) {
  auto& unwatchable = unwatchable_loop_types();
  if (std::find(unwatchable.begin(), unwatchable.end(), Py_TYPE(loop)) != unwatchable.end()) return nullptr;
  if (LoopWakeRef found = found_wake(loop, inherited)) return found;
  if (inherited) return nullptr;
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;  // out of descriptors now: this step is woken under the lock
  LoopWakeRef wake;
  try {
    wake = std::make_shared<LoopWake>(fd);
  } catch (...) {
    ::close(fd);
    return nullptr;
  }
  auto* holder = new (std::nothrow) LoopWakeRef(wake);
  PyObject* capsule = holder ? PyCapsule_New(holder, kLoopWakeCapsule, drop_wake_capsule) : nullptr;
  if (!capsule) delete holder;
  auto* weak = new (std::nothrow) LoopWakeWeak(wake);
  PyObject* finder = weak ? PyCapsule_New(weak, kLoopWakeFinder, drop_finder_capsule) : nullptr;
  if (!finder) delete weak;
  if (!capsule || !finder) {
    Py_XDECREF(capsule);
    Py_XDECREF(finder);
    PyErr_Clear();
    return nullptr;
  }
  PyObject* reader = PyCFunction_New(&g_on_readable_def, capsule);
  PyObject* added = reader ? PyObject_CallMethod(loop, "add_reader", "iO", fd, reader) : nullptr;
  bool held = added && PyObject_SetAttrString(loop, kLoopWakeAttr, finder) == 0;
  if (added && !held) {
    PyErr_Clear();
    PyObject* removed = PyObject_CallMethod(loop, "remove_reader", "i", fd);
    Py_XDECREF(removed);
  }
  Py_XDECREF(added);
  Py_XDECREF(reader);
  Py_DECREF(capsule);  // the loop's reader holds it now, or nobody does
  Py_DECREF(finder);   // the loop's attribute holds it now, or nobody does
  if (!held) {
    // A loop without add_reader (or whose instances take no attributes) never will have one;
    // a closed loop is not remembered, since a new loop of its type may well.
    PyErr_Clear();
    PyObject* closed = PyObject_CallMethod(loop, "is_closed", nullptr);
    if (closed != Py_True) {
      try {
        unwatchable.push_back(Py_TYPE(loop));
      } catch (...) {
      }
    }
    Py_XDECREF(closed);
    PyErr_Clear();
    return nullptr;
  }
  return wake;
}

// The futures of steps still waiting for their task, for fork(): a child's tasks from its
// parent never end there, so after a fork the child completes those futures itself, and each
// step, taken again, fails at once instead of waiting for good. The forking thread holds the
// lock across the fork, so the child finds the set whole.
class PendingSteps {
 public:
  void add(PyObject* future) noexcept {
    std::lock_guard lock(mutex_);
    try {
      futures_.insert(future);
    } catch (...) {
      // Out of memory: this step is simply not known to a child.
    }
  }
  void remove(PyObject* future) noexcept {
    std::lock_guard lock(mutex_);
    futures_.erase(future);
  }
  std::vector<PyObject*> take() {
    std::lock_guard lock(mutex_);
    std::vector<PyObject*> out(futures_.begin(), futures_.end());
    futures_.clear();
    return out;
  }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  std::unordered_set<PyObject*> futures_;  // borrowed: each step's waker holds its reference
};

void lock_pending_steps();
void unlock_pending_steps();

PendingSteps& pending_steps() {
  static auto* steps = [] {
    auto* p = new PendingSteps();  // never destroyed: wakers may outlive static destruction
    pthread_atfork(lock_pending_steps, unlock_pending_steps, unlock_pending_steps);
    return p;
  }();
  return *steps;
}
void lock_pending_steps() { pending_steps().lock(); }
void unlock_pending_steps() { pending_steps().unlock(); }

// os.register_at_fork's hook in the child (lock held): completes every pending step's future.
PyObject* after_fork_in_child(PyObject*, PyObject*) {
  for (PyObject* future : pending_steps().take()) {
    PyObject* r = set_result_unless_done(nullptr, future);
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();  // a future whose loop is gone with the parent's threads
    }
  }
  Py_RETURN_NONE;
}
PyMethodDef g_after_fork_def = {"_tarnwick_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

// Registers that hook once (lock held); a failure leaves a child's pending steps waiting.
void watch_for_fork() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  PyObject* os = PyImport_ImportModule("os");
  PyObject* hook = os ? PyCFunction_New(&g_after_fork_def, nullptr) : nullptr;
  PyObject* reg = hook ? PyObject_GetAttrString(os, "register_at_fork") : nullptr;
  PyObject* kwargs = reg ? Py_BuildValue("{s:O}", "after_in_child", hook) : nullptr;
  PyObject* empty = kwargs ? PyTuple_New(0) : nullptr;
  PyObject* r = empty ? PyObject_Call(reg, empty, kwargs) : nullptr;
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  Py_XDECREF(empty);
  Py_XDECREF(kwargs);
  Py_XDECREF(reg);
  Py_XDECREF(hook);
  Py_XDECREF(os);
}

// A step's future as the pending set knows it, from the waker's making to its call or its end.
class ListedFuture {
 public:
  explicit ListedFuture(PyObject* future) noexcept : future_(future) { pending_steps().add(future); }
  ListedFuture(ListedFuture&& o) noexcept : future_(std::exchange(o.future_, nullptr)) {}
  ListedFuture& operator=(ListedFuture&&) = delete;
  ~ListedFuture() { unlist(); }
  void unlist() noexcept {
    if (PyObject* f = std::exchange(future_, nullptr)) pending_steps().remove(f);
  }

 private:
  PyObject* future_;
};

// The waker of a loop that watches no descriptor of ours: a `Waker` handed to the blocking
// pool (or run here when there is none).
struct PooledWaker {
  Waker waker;
  ListedFuture listed;
  void operator()() {
    listed.unlist();
    auto rt = edges::shared_runtime();
    if (!rt) {
      waker();
      return;
    }
    (*rt)->spawn_blocking(std::move(waker));
  }
};

// The lock-free waker of one step.
struct QueuedWake {
  LoopWakeRef wake;
  PyObject* future;  // one reference, handed over on the wake
  ListedFuture listed;
  QueuedWake(LoopWakeRef w, PyObject* f) : wake(std::move(w)), future(f), listed(f) {}
  QueuedWake(QueuedWake&& o) noexcept
      : wake(std::move(o.wake)), future(std::exchange(o.future, nullptr)), listed(std::move(o.listed)) {}
  QueuedWake& operator=(QueuedWake&&) = delete;
  ~QueuedWake() {
    listed.unlist();
    release_ref(future);
  }
  void operator()() {
    listed.unlist();
    wake->wake(std::exchange(future, nullptr));
  }
};

// The waker of a step that yielded `future` on `loop` (both borrowed); empty when the loop was
// running in the parent before fork() (see `loop_wake_of`).
StepWaker step_waker(PyObject* loop, PyObject* future) {
  watch_for_fork();
  bool inherited = false;
  if (LoopWakeRef wake = loop_wake_of(loop, inherited)) {
    Py_INCREF(future);
    return StepWaker{QueuedWake(std::move(wake), future), true};
  }
  if (inherited) return StepWaker{};
  return StepWaker{PooledWaker{Waker{Ref::borrow(loop), Ref::borrow(future)}, ListedFuture(future)}, false};
}

PyObject* stop_iteration(PyObject* value) {
  if (value == Py_None) {
    Py_DECREF(value);
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  PyObject* exc = PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr);
  Py_DECREF(value);
  if (exc) {
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

// The result of finishing: StopIteration with the value, or the exception.
PyObject* finish(TwinState& st) {
  PyObject* result = nullptr;
  try {
    result = st.task->finish();
  } catch (...) {
    st.end();
    throw;
  }
  st.end();
  return result ? stop_iteration(result) : nullptr;
}

// One step: yields an asyncio future (or None to be stepped again at once), or finishes.
// A callback the poll ran (an output callback) may have forked: in the child, the task is the
// parent's, and the call ends here with nothing more of it touched. True when it raised so.
bool refused_after_a_fork_inside(TwinState& st) {
  auto core = st.task->core();
  if (!core || !core->inherited()) return false;
  st.end();
  raise_error(core::Error::precondition(fmt::format(
      "{}() was in progress when fork() was called from inside it, and its work belongs to the parent process, "
      "which finishes it: a child cannot; make the call again in the child",
      st.info->qualname)));
  return true;
}

PyObject* step(PyObject* self) {
  TwinState& st = value_of<TwinClass>(self);
  if (st.finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  if (!st.started) {
    st.started = true;
    Slots slots{};
    for (std::size_t i = 0; i < st.count; ++i) slots[i] = st.args[i].get();
    std::unique_ptr<TwinTask> task;
    try {
      task = st.start(st.self.get(), slots);
    } catch (...) {
      st.end();
      throw;
    }
    if (!task) {
      st.end();
      return nullptr;
    }
    st.task = std::move(task);
    if (auto core = st.task->core()) st.guard.emplace(core, st.info->abort_on_drop);
  }
  if (auto core = st.task->core(); core && core->inherited()) {
    st.end();
    return raise_error(core::Error::precondition(fmt::format(
        "{}() was awaited in the parent process before fork(), and its work runs there: a child cannot await "
        "it; call it again in this process",
        st.info->qualname)));
  }
  if (st.task->poll(StepWaker{})) return finish(st);
  if (refused_after_a_fork_inside(st)) return nullptr;

  PyObject* get_loop = get_running_loop_function();
  if (!get_loop) fault("asyncio.get_running_loop is unavailable");
  PyObject* loop = PyObject_CallNoArgs(get_loop);
  if (!loop) return nullptr;  // stays unfinished; its task keeps running under the guard
  PyObject* future = PyObject_CallMethod(loop, "create_future", nullptr);
  if (!future) {
    Py_DECREF(loop);
    return nullptr;
  }
  // The awaiting task accepts a bare future only when it is marked as awaited.
  if (PyObject_SetAttrString(future, "_asyncio_future_blocking", Py_True) < 0) {
    Py_DECREF(loop);
    Py_DECREF(future);
    return nullptr;
  }
  StepWaker waker = step_waker(loop, future);
  Py_DECREF(loop);
  if (!waker) {
    // Neither the parent's wake nor a new one on the parent's epoll: fail now, never hang.
    Py_DECREF(future);
    st.end();
    return raise_error(core::Error::precondition(fmt::format(
        "{}() was awaited on an event loop that was running before fork(): the loop's wake-ups are shared with the "
        "parent process, so this process cannot be woken through it; run a new event loop in this process "
        "(asyncio.run) and await it there",
        st.info->qualname)));
  }
  if (st.task->poll(std::move(waker))) {
    Py_DECREF(future);
    return finish(st);  // ended meanwhile
  }
  if (refused_after_a_fork_inside(st)) {
    Py_DECREF(future);
    return nullptr;
  }
  return future;
}

PyObject* send_body(PyObject* self, PyObject*) { return step(self); }

PyObject* throw_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    return nullptr;
  }
  value_of<TwinClass>(self).end();
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  if (PyExceptionInstance_Check(typ)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_SetObject(typ, val);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* close_body(PyObject* self) {
  value_of<TwinClass>(self).end();
  Py_RETURN_NONE;
}

PyObject* name_body(PyObject* self) { return PyUnicode_FromString(value_of<TwinClass>(self).info->name); }
PyObject* qualname_body(PyObject* self) { return PyUnicode_FromString(value_of<TwinClass>(self).info->qualname); }
PyObject* await_body(PyObject* self) { return Py_NewRef(self); }

PyObject* send_entry(PyObject* self, PyObject* arg) noexcept {
  return guarded([&] { return send_body(self, arg); }, static_cast<PyObject*>(nullptr));
}
PyObject* throw_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded([&] { return throw_body(self, args, nargs); }, static_cast<PyObject*>(nullptr));
}

PyMethodDef g_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(send_entry), METH_O, "send(value)\n--\n\nSteps the coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(throw_entry)), METH_FASTCALL,
     "Throws an exception into the coroutine, ending it."},
    {"close", reinterpret_cast<PyCFunction>(noargs_entry<close_body>), METH_NOARGS, "Ends the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"__name__", getter_entry, nullptr, nullptr, getter_closure(name_body)},
    {"__qualname__", getter_entry, nullptr, nullptr, getter_closure(qualname_body)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& TwinClass::spec() {
  static const ClassSpec s = {
      "tarnwick.TwinCoroutine",
      "The coroutine an awaitable twin answers. Not in the module.",
      sizeof(Instance<TwinState>),
      {slot(Py_am_await, unary_entry<await_body>), slot(Py_tp_iter, unary_entry<await_body>),
       slot(Py_tp_iternext, unary_entry<step>)},
      g_methods,
      g_getset,
      dealloc_entry<TwinClass>,
  };
  return s;
}

}  // namespace

PyObject* make_twin(const TwinInfo& info, TwinStart start, PyObject* self, const Slots& slots, std::size_t count) {
  TwinState st;
  st.info = &info;
  st.start = start;
  st.self = Ref::borrow(self);
  st.count = count;
  st.args.reserve(count);
  for (std::size_t i = 0; i < count; ++i) st.args.push_back(Ref::borrow(slots[i]));
  return make_object<TwinClass>(std::move(st));
}

namespace {

boost::asio::awaitable<bool> run_detached(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

}  // namespace

void spawn_detached(boost::asio::awaitable<void> task) {
  watch_for_finalization();
  auto runtime = edges::shared_runtime_handle();
  if (!runtime) fault(runtime.error().text);
  runtime->spawn(run_detached(std::move(task)));
}

}  // namespace tarnwick::python
