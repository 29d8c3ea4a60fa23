// The one process-wide asynchronous runtime: an io_context run by one worker per usable
// CPU, a bounded pool for blocking work, and the bridges that let a plain thread wait for
// a coroutine and let an awaiting caller follow a spawned task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "edges/runtime/caller_loop.hpp"
#include "edges/runtime/fork_generation.hpp"

namespace tarnwick::edges {

namespace asio = boost::asio;

// A fault: an invariant broken inside an operation (an exception escaping a coroutine)
// or a runtime that cannot serve. Carried as text to the Python frame, which raises it
// as its internal-fault exception.
struct Fault {
  std::string text;
  bool cancelled = false;  // the task was cancelled rather than broken
  // A blocking call left unfinished in a child of fork() made during it: its work is the
  // parent's. The caller's mistake, not a broken invariant.
  bool left_in_child = false;
};

inline constexpr const char* kLeftInChild =
    "this call was in progress when fork() was called from inside it, and its work belongs to the parent process, "
    "which finishes it: a child cannot; make the call again in the child";

template <class T>
using Joined = std::expected<T, Fault>;

// What the calling thread is to a runtime: outside any, a worker of a multi-thread
// runtime (which may block in place), or inside a runtime that permits no blocking.
enum class RuntimeContext : std::uint8_t { none, worker, no_blocking };

RuntimeContext current_runtime_context() noexcept;
// True on the runtime's own worker threads (which live as long as the process).
bool on_worker_thread() noexcept;

// Marks the current thread as driving a runtime that permits no blocking (a
// single-threaded runtime of its own) for the scope's duration.
class NoBlockingScope {
 public:
  NoBlockingScope();
  ~NoBlockingScope();
  NoBlockingScope(const NoBlockingScope&) = delete;
  NoBlockingScope& operator=(const NoBlockingScope&) = delete;

 private:
  RuntimeContext saved_;
};

inline constexpr const char* kBlockInPlaceRefused = "can call blocking only when running on the multi-threaded runtime";

class Scheduler;

namespace detail {
// Queues `f` with the calling worker of `io`, to run on that worker once its current
// handler returns; false (nothing queued) on any other thread, or on a worker that has
// handed its role over to block in place.
bool queue_on_this_worker(asio::io_context& io, std::move_only_function<void()>& f);
}  // namespace detail

// The shared context as its own work should use it. Work queued from one of the context's
// workers without waiting for it (a strand's next batch, a waiter woken by a handler) stays
// with that worker, to run once its current handler returns, instead of waking another
// thread for it: Asio's plain executor wakes an idle worker for every such hand-over, so a
// task stepping through its strand would bounce between threads. A worker that blocks in
// place hands what it kept to the others first. Work from any other thread is posted as
// usual.
class WorkerExecutor {
 public:
  explicit WorkerExecutor(asio::io_context& io, bool never_inline = false) noexcept
      : io_(&io), never_inline_(never_inline) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *io_; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_inline_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                         : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  WorkerExecutor require(asio::execution::blocking_t::never_t) const noexcept { return WorkerExecutor(*io_, true); }
  WorkerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return WorkerExecutor(*io_, false); }

  template <class F>
  void execute(F&& f) const {
    auto ex = io_->get_executor();
    if (!never_inline_) {
      if (ex.running_in_this_thread()) {
        std::decay_t<F> local(std::forward<F>(f));
        local();
        return;
      }
    } else if (ex.running_in_this_thread()) {
      std::move_only_function<void()> job(std::forward<F>(f));
      if (detail::queue_on_this_worker(*io_, job)) return;
      asio::post(ex, std::move(job));
      return;
    }
    asio::post(ex, std::forward<F>(f));
  }

  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.io_ == b.io_ && a.never_inline_ == b.never_inline_;
  }
  friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return !(a == b); }

 private:
  asio::io_context* io_;
  bool never_inline_;
};

// The shared state of one spawned task, independent of its output type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  using Waker = std::move_only_function<void()>;

  TaskCore(std::uint64_t id, asio::strand<asio::any_io_executor> strand)
      : id_(id), strand_(std::move(strand)), generation_(fork_generation()) {}
  virtual ~TaskCore() = default;

  std::uint64_t id() const noexcept { return id_; }
  // True in a child of fork() for a task its parent spawned: nothing runs it here, so it never
  // ends in this process.
  bool inherited() const noexcept { return generation_ != fork_generation(); }
  bool finished() const;
  // Stores the waker called once, on a worker, when the task ends. When the task has
  // already ended nothing is stored and false is returned. A stored waker replaces (and
  // drops) the previous one.
  bool set_waker(Waker waker);
  // Terminal cancellation, emitted on the task's strand: an idle task is resumed with
  // operation_aborted and ends at its next suspension point.
  void abort();

 protected:
  // The end of the task: the output or the fault is recorded first, then the waker runs.
  void finish(std::function<void()> record);

  mutable std::mutex mutex_;
  bool finished_ = false;
  std::optional<Fault> fault_;

 private:
  friend class Scheduler;
  std::uint64_t id_;
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;  // emitted on the strand only
  Waker waker_;
  std::uint64_t generation_;
};

template <class T>
class Task final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  // The output once the task ended: a value, or the fault that ended it (a task that was
  // cancelled by anything but its guard is such a fault).
  std::optional<Joined<T>> take() {
    std::lock_guard lock(mutex_);
    if (!finished_) return std::nullopt;
    if (fault_) return Joined<T>(std::unexpected(*fault_));
    if (!output_) return Joined<T>(std::unexpected(Fault{"the task's output was already taken"}));
    Joined<T> out(std::move(*output_));
    output_.reset();
    return out;
  }

 private:
  friend class Scheduler;
  std::optional<T> output_;
};

// Owns the join handle of a spawned task. Dropped before the task ended it aborts the task
// (`abort_on_drop`) or lets it run to its end unobserved.
class SharedTaskGuard {
 public:
  SharedTaskGuard(std::shared_ptr<TaskCore> task, bool abort_on_drop)
      : task_(std::move(task)), abort_on_drop_(abort_on_drop) {}
  SharedTaskGuard(SharedTaskGuard&&) noexcept = default;
  SharedTaskGuard& operator=(SharedTaskGuard&&) noexcept = default;
  ~SharedTaskGuard() {
    // The parent's task in a child of fork() is left alone, its lock first of all: a thread of
    // the parent may have held it at the fork.
    if (task_ && abort_on_drop_ && !task_->inherited() && !task_->finished()) task_->abort();
  }
  TaskCore& task() const { return *task_; }

 private:
  std::shared_ptr<TaskCore> task_;
  bool abort_on_drop_ = false;
};

class BlockingPool;

// The scheduler's shared state: the contexts the workers run and the numbering of tasks.
// The runtime holds it, and so does every `SharedRuntimeHandle`.
//
// Each worker runs a context of its own (one I/O reactor per worker): a readiness event is
// handled by the thread that waited for it, and a worker never wakes another to take over
// its reactor while it runs handlers, which a single context shared by every worker does
// for each event. New work goes to the calling worker's own context, so what a task starts
// stays beside it, or, from any other thread, to each context in turn.
class Scheduler {
 public:
  explicit Scheduler(unsigned contexts);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  unsigned size() const noexcept { return static_cast<unsigned>(contexts_.size()); }
  asio::io_context& context_at(unsigned i) noexcept { return *contexts_[i]; }
  // Where new work goes: the calling worker's own context, or the next one in turn.
  asio::io_context& context() noexcept;
  // The next context in turn, whichever thread asks: for independent pieces of work that
  // should spread over the workers rather than stay beside the one that starts them.
  asio::io_context& next_context() noexcept;
  // The executor the contexts' own work runs on (see WorkerExecutor), on `context()`.
  asio::any_io_executor executor() noexcept { return WorkerExecutor(context()); }
  // False in a child of fork(), where the threads that ran this scheduler are gone. (By the
  // fork count, not the process id: a grandchild may be given a dead ancestor's id.)
  bool serves_this_process() const noexcept { return generation_ == fork_generation(); }

  // Starts `op` on a strand of its own at once and returns its shared state.
  template <class T>
  std::shared_ptr<Task<T>> spawn(asio::awaitable<T> op) {
    static_assert(!std::is_void_v<T>, "an operation answers a value (a Result)");
    auto task = std::make_shared<Task<T>>(next_task_id_.fetch_add(1) + 1, asio::make_strand(executor()));
    asio::co_spawn(task->strand_, std::move(op),
                   asio::bind_cancellation_slot(task->signal_.slot(), Done<T>{task}));
    return task;
  }

  // The fault an escaped exception (or a cancellation) ends `subject` with: "task 7", or
  // a blocking call's operation.
  static Fault describe(std::exception_ptr e, const std::string& subject);

  // A task that has already ended with `fault`, for a spawn that could not start.
  template <class T>
  std::shared_ptr<Task<T>> ended_with(Fault fault) {
    auto task = std::make_shared<Task<T>>(next_task_id_.fetch_add(1) + 1, asio::make_strand(executor()));
    task->finish([&] { task->fault_ = std::move(fault); });
    return task;
  }

 private:
  template <class T>
  struct Done {
    std::shared_ptr<Task<T>> task;
    void operator()(std::exception_ptr e, T value) {
      auto* t = task.get();
      t->finish([&] {
        if (e) {
          t->fault_ = describe(e, "task " + std::to_string(t->id()));
        } else {
          t->output_.emplace(std::move(value));
        }
      });
    }
  };

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::atomic<unsigned> next_context_{0};
  std::atomic<std::uint64_t> next_task_id_{0};
  std::uint64_t generation_ = fork_generation();
};

// A counted reference to the shared runtime's scheduler, for the owners of long-lived
// background tasks: they spawn through it from any thread without reaching the runtime's
// slot again. Copying clones it (one more holder), destroying drops one holder; copies
// may be made, used and dropped on any thread.
class SharedRuntimeHandle {
 public:
  explicit SharedRuntimeHandle(std::shared_ptr<Scheduler> scheduler) : scheduler_(std::move(scheduler)) {}

  // Starts `op` at once. A handle carried into a child of fork() spawns on the child's own
  // runtime (built on first use), since nothing runs its parent's scheduler there; when
  // that runtime cannot be built the task has already ended with the fault.
  template <class T>
  std::shared_ptr<Task<T>> spawn(asio::awaitable<T> op) const;
  // How many hold the scheduler now: the runtime itself and every live handle.
  long holders() const noexcept { return scheduler_.use_count(); }
  // The scheduler this handle counts.
  const Scheduler& scheduler() const noexcept { return *scheduler_; }

 private:
  std::shared_ptr<Scheduler> scheduler_;
};

class SharedRuntime {
 public:
  explicit SharedRuntime(unsigned workers);
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  // Starts the workers; a failure leaves the runtime unusable and says why.
  std::optional<std::string> start();

  // Where new work goes (see Scheduler::context).
  asio::io_context& context() noexcept { return scheduler_->context(); }
  asio::any_io_executor executor() noexcept { return scheduler_->executor(); }
  unsigned workers() const noexcept { return workers_; }
  // A new counted reference to this runtime's scheduler.
  SharedRuntimeHandle handle() const { return SharedRuntimeHandle(scheduler_); }
  Scheduler& scheduler() noexcept { return *scheduler_; }

  // Runs `f` on a thread of the blocking pool (at most 512 threads; more work queues).
  void spawn_blocking(std::move_only_function<void()> f);

  // Starts `op` on a strand of its own at once and returns its shared state.
  template <class T>
  std::shared_ptr<Task<T>> spawn(asio::awaitable<T> op) {
    return scheduler_->spawn(std::move(op));
  }

  // Drives `op` to its end on the calling thread and returns its output: the operation's
  // own steps run here, its sockets and timers are served by the workers, and tasks it
  // spawns on the shared context run there. An operation that finishes without waiting
  // costs no hand-off between threads. On a worker of this runtime the worker's role is
  // first handed to a pool thread for the wait, so a blocking call made from a worker
  // never starves the runtime. A thread in a runtime that permits no blocking is refused.
  template <class T>
  Joined<T> block_on(asio::awaitable<T> op) {
    if (current_runtime_context() == RuntimeContext::no_blocking) return std::unexpected(Fault{kBlockInPlaceRefused});
    // The process's exit waits for this thread to reach a step of the call (see process_exit.hpp).
    NativeWork native;
    WorkerHandOff hand_off(*this);
    auto state = std::make_shared<BlockState<T>>();
    try {
      // Taken for the call and given back when `driving` ends.
      auto loop = CallerLoop::for_call(scheduler_.get(), scheduler_->context(), hand_off_);
      CallerLoop::Driving driving(*loop);
      asio::any_io_executor ex(CallerExecutor(loop, driving.call()));
      asio::co_spawn(ex, std::move(op), BlockDone<T>{state, loop});
      if (!loop->run_until(state->done)) {
        // A child of fork(): the call's work is the parent's and stays as it is, never resumed
        // nor destroyed here, the loop with it.
        new std::shared_ptr<CallerLoop>(std::move(loop));
        return std::unexpected(Fault{kLeftInChild, false, true});
      }
    } catch (const std::exception& e) {
      return std::unexpected(Fault{e.what()});
    }
    if (state->fault) return std::unexpected(std::move(*state->fault));
    return std::move(*state->output);
  }

 private:
  // The output of one `block_on`, shared with the operation's completion (which outlives
  // the call when the call unwinds).
  template <class T>
  struct BlockState {
    bool done = false;
    std::optional<T> output;
    std::optional<Fault> fault;
  };
  template <class T>
  struct BlockDone {
    std::shared_ptr<BlockState<T>> state;
    std::shared_ptr<CallerLoop> loop;
    void operator()(std::exception_ptr e, T value) {
      if (e) {
        state->fault = Scheduler::describe(e, "a blocking call's operation");
      } else {
        state->output.emplace(std::move(value));
      }
      loop->mark_done(state->done);
    }
  };

  // On a worker: a pool thread serves the context in its stead, and the thread counts as
  // outside any runtime, until the scope ends. Elsewhere nothing.
  class WorkerHandOff {
   public:
    explicit WorkerHandOff(SharedRuntime& rt);
    ~WorkerHandOff();
    WorkerHandOff(const WorkerHandOff&) = delete;
    WorkerHandOff& operator=(const WorkerHandOff&) = delete;

   private:
    std::shared_ptr<std::atomic<bool>> stand_in_done_;
    RuntimeContext saved_;
  };

  void run_worker(unsigned index);

  unsigned workers_;
  CallerLoop::HandOff hand_off_;
  std::shared_ptr<Scheduler> scheduler_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::unique_ptr<ExitStop>> exit_stops_;
  std::unique_ptr<BlockingPool> pool_;
};

// The shared runtime, built on first use (one worker per usable CPU, threads named
// "tarnwick-py"); never shut down. A failed build is final: every later call fails the
// same way at once. After fork() a child starts again from an unbuilt runtime.
Joined<SharedRuntime*> shared_runtime();
template <class T>
std::shared_ptr<Task<T>> SharedRuntimeHandle::spawn(asio::awaitable<T> op) const {
  if (scheduler_->serves_this_process()) return scheduler_->spawn(std::move(op));
  auto rt = shared_runtime();
  if (!rt) return scheduler_->ended_with<T>(rt.error());
  return (*rt)->spawn(std::move(op));
}

// `shared_runtime`, then a new handle on its scheduler (the runtime is built on first use;
// a runtime that cannot be built is the same fault).
Joined<SharedRuntimeHandle> shared_runtime_handle();

// Where the next of many independent tasks started on `executor` should run: when it is the
// shared runtime's own, the runtime's next context in turn (see Scheduler::next_context), so
// that such tasks spread over the workers; any other executor as it is. Never builds the runtime.
asio::any_io_executor spread_from(const asio::any_io_executor& executor);

// One worker per CPU this process may run on (sched_getaffinity), at least one.
unsigned usable_cpus() noexcept;

// The slot behind `shared_runtime`, with the builder injectable for tests.
class RuntimeSlot {
 public:
  using Builder = std::function<Joined<SharedRuntime*>()>;
  explicit RuntimeSlot(Builder build) : build_(std::move(build)) {}
  Joined<SharedRuntime*> get();
  // The runtime when it has been built, without building it.
  SharedRuntime* built();

 private:
  Builder build_;
  std::mutex mutex_;
  std::optional<Joined<SharedRuntime*>> state_;  // empty: unbuilt
};

}  // namespace tarnwick::edges
