#include "edges/runtime/shared_runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cxxabi.h>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "edges/clock/clock.hpp"
#include "edges/runtime/process_exit.hpp"

namespace tarnwick::edges {

namespace {

thread_local RuntimeContext t_context = RuntimeContext::none;
thread_local bool t_worker = false;
// The context this thread serves as a worker (or stand-in); null elsewhere.
thread_local asio::io_context* t_serving = nullptr;

constexpr const char* kThreadName = "tarnwick-py";
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

void name_this_thread() { pthread_setname_np(pthread_self(), kThreadName); }

// Sets the thread's runtime context for a scope.
class ContextScope {
 public:
  explicit ContextScope(RuntimeContext c) : saved_(t_context) { t_context = c; }
  ~ContextScope() { t_context = saved_; }

 private:
  RuntimeContext saved_;
};

}  // namespace

// ---- a worker's own queue ----

namespace {

// Work a worker keeps for itself (see WorkerExecutor), run by one drain handler queued behind
// the worker's current handler. Asio hands such a handler to the context's common queue
// when the current one returns (the worker usually takes it next itself), so the drain may
// run on any thread: the queue has a lock of its own.
struct WorkerQueue {
  asio::io_context* io = nullptr;
  std::mutex mutex;
  std::vector<std::move_only_function<void()>> jobs;
  bool drain_queued = false;

  std::vector<std::move_only_function<void()>> take() {
    std::lock_guard lock(mutex);
    drain_queued = false;
    auto out = std::move(jobs);
    jobs.clear();
    return out;
  }
};
thread_local std::shared_ptr<WorkerQueue> t_queue;

// Everything the worker kept goes to the context for any thread to run.
void give_kept_work_away() {
  if (!t_queue) return;
  for (auto& job : t_queue->take()) asio::post(*t_queue->io, std::move(job));
}

struct Drain {
  std::shared_ptr<WorkerQueue> queue;
  void operator()() const {
    auto jobs = queue->take();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      try {
        jobs[i]();
      } catch (...) {
        // The rest still runs, elsewhere; the failure goes where a handler's would.
        for (std::size_t j = i + 1; j < jobs.size(); ++j) asio::post(*queue->io, std::move(jobs[j]));
        throw;
      }
    }
  }
};

// Marks the thread as working for `io` for the scope.
class WorkingFor {
 public:
  explicit WorkingFor(asio::io_context& io) : saved_(std::move(t_queue)) {
    t_queue = std::make_shared<WorkerQueue>();
    t_queue->io = &io;
  }
  ~WorkingFor() {
    give_kept_work_away();
    t_queue = std::move(saved_);
  }

 private:
  std::shared_ptr<WorkerQueue> saved_;
};

}  // namespace

bool detail::queue_on_this_worker(asio::io_context& io, std::move_only_function<void()>& f) {
  WorkerQueue* q = t_queue.get();
  if (!q || q->io != &io || t_context != RuntimeContext::worker) return false;
  bool queue_drain = false;
  {
    std::lock_guard lock(q->mutex);
    q->jobs.push_back(std::move(f));
    queue_drain = !std::exchange(q->drain_queued, true);
  }
  // Behind this worker's current handler: it wakes nobody.
  if (queue_drain) asio::defer(io.get_executor(), Drain{t_queue});
  return true;
}

RuntimeContext current_runtime_context() noexcept { return t_context; }
bool on_worker_thread() noexcept { return t_worker; }

NoBlockingScope::NoBlockingScope() : saved_(t_context) { t_context = RuntimeContext::no_blocking; }
NoBlockingScope::~NoBlockingScope() { t_context = saved_; }

// ---- tasks ----

bool TaskCore::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool TaskCore::set_waker(Waker waker) {
  Waker old;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    old = std::move(waker_);
    waker_ = std::move(waker);
  }
  return true;  // `old` is dropped here, outside the lock
}

void TaskCore::abort() {
  // A child of fork() leaves its parent's tasks alone: their strands are served by threads of
  // the parent, and nothing of them runs here.
  if (inherited()) return;
  // The signal belongs to the strand; the posted closure keeps the task alive.
  struct Emit {
    std::shared_ptr<TaskCore> self;
    void operator()() const { self->signal_.emit(asio::cancellation_type::terminal); }
  };
  asio::post(strand_, Emit{shared_from_this()});
}

void TaskCore::finish(std::function<void()> record) {
  Waker waker;
  {
    std::lock_guard lock(mutex_);
    record();
    finished_ = true;
    waker = std::move(waker_);
  }
  if (waker) waker();
}

Scheduler::Scheduler(unsigned contexts) {
  contexts_.reserve(contexts);
  for (unsigned i = 0; i < std::max(contexts, 1u); ++i) contexts_.push_back(std::make_unique<asio::io_context>());
}

asio::io_context& Scheduler::context() noexcept {
  if (t_serving) {
    for (auto& c : contexts_) {
      if (c.get() == t_serving) return *c;
    }
  }
  return next_context();
}

asio::io_context& Scheduler::next_context() noexcept {
  return *contexts_[next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

Fault Scheduler::describe(std::exception_ptr e, const std::string& subject) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return Fault{fmt::format("{} was cancelled", subject), true};
    return Fault{err.what()};
  } catch (const std::exception& err) {
    return Fault{err.what()};
  } catch (...) {
    return Fault{fmt::format("{} failed with an unknown fault", subject)};
  }
}

// ---- the blocking pool ----

class BlockingPool {
 public:
  void spawn(std::move_only_function<void()> f) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(f));
    if (idle_ > 0 || threads_ >= kMaxBlockingThreads) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread t([this] { run(); });
      pthread_setname_np(t.native_handle(), kThreadName);
      t.detach();
    } catch (const std::system_error&) {
      // No thread now: the queued work waits for a thread that is already running, or
      // runs on the next spawn.
      lock.lock();
      --threads_;
    }
  }

 private:
  void run() {
    name_this_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kBlockingKeepAlive, [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      // Once the process exits, no job is taken: what is queued stays there, unrun.
      if (exit_begun()) {
        lock.unlock();
        park_for_exit();
      }
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      {
        NativeWork native;
        try {
          f();
        } catch (abi::__forced_unwind&) {
          throw;  // the thread is being ended (pthread_exit): let it go
        } catch (...) {
          print_line("tarnwick: a blocking task failed with an exception; it was dropped");
        }
        f = nullptr;
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// ---- the runtime ----

SharedRuntime::SharedRuntime(unsigned workers)
    // No concurrency hint: a hint of one would let Asio assume a single running thread, and a
    // worker that blocks in place has a stand-in run its context while its own handler waits.
    : workers_(workers),
      hand_off_([this](std::move_only_function<void()> f) { spawn_blocking(std::move(f)); }),
      scheduler_(std::make_shared<Scheduler>(workers)),
      pool_(std::make_unique<BlockingPool>()) {}

std::optional<std::string> SharedRuntime::start() {
  for (unsigned i = 0; i < scheduler_->size(); ++i) {
    guards_.emplace_back(scheduler_->context_at(i).get_executor());
    // At the process's exit each worker (and a pool thread standing in for one) stops after
    // its current handler.
    asio::io_context& io = scheduler_->context_at(i);
    exit_stops_.push_back(std::make_unique<ExitStop>([&io] { io.stop(); }));
    // Each reactor is made now, not by the first socket or timer of some later call, where
    // running out of descriptors would fail that call with the reactor's own words.
    try {
      asio::steady_timer made(scheduler_->context_at(i));
    } catch (const boost::system::system_error& e) {
      return e.code().message();
    }
  }
  for (unsigned i = 0; i < workers_; ++i) {
    try {
      std::thread worker([this, i] { run_worker(i); });
      // Named here too, so that the name is there as soon as the build returns.
      pthread_setname_np(worker.native_handle(), kThreadName);
      worker.detach();
    } catch (const std::system_error& e) {
      return std::string(e.what());
    }
  }
  return std::nullopt;
}

void SharedRuntime::run_worker(unsigned index) {
  name_this_thread();
  t_worker = true;
  asio::io_context& mine = scheduler_->context_at(index);
  t_serving = &mine;
  ContextScope scope(RuntimeContext::worker);
  WorkingFor working(mine);
  NativeWork native;
  for (;;) {
    try {
      mine.run();
      // Stopped for the process's exit: the worker takes no more work.
      if (exit_begun()) park_for_exit();
      return;  // only when the work guard is gone, which never happens
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (pthread_exit): let it go
    } catch (const std::exception& e) {
      print_line(fmt::format("tarnwick: a runtime handler failed and was dropped: {}", e.what()));
    } catch (...) {
      print_line("tarnwick: a runtime handler failed and was dropped");
    }
  }
}

void SharedRuntime::spawn_blocking(std::move_only_function<void()> f) { pool_->spawn(std::move(f)); }

SharedRuntime::WorkerHandOff::WorkerHandOff(SharedRuntime& rt) : saved_(t_context) {
  if (t_context != RuntimeContext::worker) return;
  // The blocked worker's role goes to a pool thread, which serves the context until the
  // wait is over; the blocked thread counts as outside any runtime meanwhile.
  stand_in_done_ = std::make_shared<std::atomic<bool>>(false);
  asio::io_context& io = t_serving ? *t_serving : rt.context();
  rt.pool_->spawn([&io, done = stand_in_done_] {
    ContextScope scope(RuntimeContext::worker);
    struct Serving {
      explicit Serving(asio::io_context& io) { t_serving = &io; }
      ~Serving() { t_serving = nullptr; }  // the pool thread goes back to other work
    } serving(io);
    WorkingFor working(io);
    while (!done->load(std::memory_order_acquire) && !exit_begun()) {
      try {
        io.run_one_for(std::chrono::milliseconds(20));
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        print_line("tarnwick: a runtime handler failed and was dropped");
      }
    }
  });
  // What this worker kept for itself would wait for the end of the blocking call, which may
  // well be waiting for it.
  give_kept_work_away();
  t_context = RuntimeContext::none;
}

SharedRuntime::WorkerHandOff::~WorkerHandOff() {
  t_context = saved_;
  if (stand_in_done_) stand_in_done_->store(true, std::memory_order_release);
}

// ---- the process-wide slot ----

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

Joined<SharedRuntime*> RuntimeSlot::get() {
  std::lock_guard lock(mutex_);
  if (!state_) state_ = build_();
  return *state_;
}

SharedRuntime* RuntimeSlot::built() {
  std::lock_guard lock(mutex_);
  return state_ && *state_ ? **state_ : nullptr;
}

namespace {

Joined<SharedRuntime*> build_shared_runtime() {
  // The runtime's threads stop before the process's exit handlers tear libraries down.
  watch_process_exit();
  // Never deleted: the runtime lives until the process ends, its threads with it.
  SharedRuntime* rt = nullptr;
  try {
    rt = new SharedRuntime(usable_cpus());
  } catch (const std::exception& e) {
    return std::unexpected(Fault{fmt::format(
        "the shared runtime could not be built ({}); a multi-thread runtime can be built on every platform "
        "this module loads on, so this process is out of resources",
        e.what())});
  }
  if (auto failure = rt->start()) {
    return std::unexpected(Fault{fmt::format(
        "the shared runtime could not be built ({}); a multi-thread runtime can be built on every platform "
        "this module loads on, so this process is out of resources",
        *failure)});
  }
  return rt;
}

std::atomic<RuntimeSlot*> g_slot{nullptr};
std::once_flag g_slot_once;

// In a child of fork() the runtime's threads are gone: start again from an unbuilt slot.
// The old slot and runtime are left as they are (their threads no longer exist).
void reset_in_child() { g_slot.store(new RuntimeSlot(build_shared_runtime)); }

}  // namespace

Joined<SharedRuntime*> shared_runtime() {
  std::call_once(g_slot_once, [] {
    g_slot.store(new RuntimeSlot(build_shared_runtime));
    pthread_atfork(nullptr, nullptr, reset_in_child);
  });
  return g_slot.load()->get();
}

asio::any_io_executor spread_from(const asio::any_io_executor& executor) {
  if (executor.target<WorkerExecutor>() == nullptr) return executor;
  auto* slot = g_slot.load();
  auto* rt = slot != nullptr ? slot->built() : nullptr;
  if (rt == nullptr || !rt->scheduler().serves_this_process()) return executor;
  auto& scheduler = rt->scheduler();
  const auto* own = &executor.query(asio::execution::context);
  for (unsigned i = 0; i < scheduler.size(); ++i) {
    if (own == &scheduler.context_at(i)) return WorkerExecutor(scheduler.next_context());
  }
  return executor;
}

Joined<SharedRuntimeHandle> shared_runtime_handle() {
  auto rt = shared_runtime();
  if (!rt) return std::unexpected(rt.error());
  return (*rt)->handle();
}

}  // namespace tarnwick::edges
