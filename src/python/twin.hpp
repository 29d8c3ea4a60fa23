// Awaitable twins: a hand-built coroutine object that asyncio can await, whose first step
// converts the held arguments and spawns the operation on the shared runtime, and whose
// later steps wait on an asyncio future woken from the runtime.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "edges/runtime/shared_runtime.hpp"
#include "python/args.hpp"
#include "python/frame.hpp"

namespace tarnwick::python {

// What wakes an awaiting coroutine once it may be stepped again: called once, on any
// thread. Most loops watch a descriptor of ours and are woken without the interpreter lock;
// a loop that cannot is woken by call_soon_threadsafe under the lock (`lock_free` false),
// which a producer should not do on its own thread while it holds up its stream.
struct StepWaker {
  edges::TaskCore::Waker wake;
  bool lock_free = true;
  explicit operator bool() const noexcept { return static_cast<bool>(wake); }
};

// The spawned (or already finished) work of one twin.
class TwinTask {
 public:
  virtual ~TwinTask() = default;
  // The task's shared state; null for a twin that finished in its first step.
  virtual std::shared_ptr<edges::TaskCore> core() = 0;
  // Once the task ended, with the lock held: the Python result, or null with the exception
  // set. A fault is thrown.
  virtual PyObject* finish() = 0;
  // True when `finish` may be called now; otherwise `waker` (which may be empty) is kept and
  // called once, on any thread, when it may be. A spawned task answers by its end; polled
  // work (no task) does its own step here, on the awaiting loop's thread.
  virtual bool poll(StepWaker waker) {
    auto c = core();
    if (!c) return true;
    if (!waker) return c->finished();
    return !c->set_waker(std::move(waker.wake));
  }
};

// The output of a task that has ended. A task that failed fatally continues its fault in
// the awaiting step; one cancelled by anything but its guard is the fault "a task on the
// shared runtime ended without a result: task {} was cancelled".
template <class T>
T join_shared_task(edges::Task<T>& task) {
  auto out = task.take();
  if (!out) fault("a twin was finished before its task ended");
  if (!out->has_value()) {
    const edges::Fault& f = out->error();
    fault(f.cancelled ? "a task on the shared runtime ended without a result: " + f.text : f.text);
  }
  return std::move(**out);
}

template <class T>
class SpawnedTwinTask final : public TwinTask {
 public:
  using Convert = PyObject* (*)(T&& output);
  SpawnedTwinTask(std::shared_ptr<edges::Task<T>> task, Convert convert)
      : task_(std::move(task)), convert_(convert) {}
  std::shared_ptr<edges::TaskCore> core() override { return task_; }
  PyObject* finish() override { return convert_(join_shared_task(*task_)); }

 private:
  std::shared_ptr<edges::Task<T>> task_;
  Convert convert_;
};

// A twin that answers in its first step without spawning anything.
class ReadyTwinTask final : public TwinTask {
 public:
  explicit ReadyTwinTask(PyObject* result) : result_(Ref::steal(result)) {}
  std::shared_ptr<edges::TaskCore> core() override { return nullptr; }
  PyObject* finish() override { return result_.release(); }

 private:
  Ref result_;
};

// Spawns `op` on the shared runtime (building it on first use, on this thread).
template <class T>
std::unique_ptr<TwinTask> spawn_twin(boost::asio::awaitable<T> op, PyObject* (*convert)(T&&)) {
  watch_for_finalization();
  auto rt = edges::shared_runtime();
  if (!rt) fault(rt.error().text);
  return std::make_unique<SpawnedTwinTask<T>>((*rt)->spawn(std::move(op)), convert);
}

// Spawns `task` on the shared runtime and lets it go: nothing awaits or aborts it.
void spawn_detached(boost::asio::awaitable<void> task);

// The first step of a twin: converts the arguments and starts the work; null with the
// exception set on a conversion or validation failure (nothing is spawned then).
using TwinStart = std::unique_ptr<TwinTask> (*)(PyObject* self, const Slots& slots);

struct TwinInfo {
  const char* name;      // "get_async"
  const char* qualname;  // "ControlPlane.get_async", or the function's name alone
  bool abort_on_drop;    // aborted when cancelled, or run to its end
};

// Makes the coroutine object of one call; the arguments are held as passed.
PyObject* make_twin(const TwinInfo& info, TwinStart start, PyObject* self, const Slots& slots, std::size_t count);

template <const ArgSpec& Spec, const TwinInfo& Info, TwinStart Start>
PyObject* twin_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded(
      [&]() -> PyObject* {
        Slots slots{};
        if (!bind_fastcall(Spec, args, nargs, kwnames, slots)) return nullptr;
        return make_twin(Info, Start, self, slots, Spec.count());
      },
      static_cast<PyObject*>(nullptr));
}

}  // namespace tarnwick::python
