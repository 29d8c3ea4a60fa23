// The loop a blocking call waits in: the call's operation runs on the thread that waits for
// it, and the thread waits in a reactor of the loop's own, so a call wakes its thread once per
// readiness event it waits on and no other thread at all. Sockets and timers made by a call's
// operation while the call is being driven live in that reactor; completions from other
// threads (a spawned task, a lock handed over) come back through the call's executor and wake
// the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "edges/runtime/fork_generation.hpp"
#include "edges/runtime/process_exit.hpp"

namespace tarnwick::edges {

namespace asio = boost::asio;

// Loops are lent to calls, not owned by threads: a process holds at most `CallerLoop::cap()`
// loops with a reactor (three descriptors each) per runtime, whatever the number of threads
// calling at once, and keeps them for later calls. A call takes its thread's last loop when it
// is free, else any free one, else a new one below the cap; beyond the cap it gets a loop
// without a reactor, whose sockets and timers live on the runtime's shared context while the
// thread still runs the operation's steps. Each call drives its loop under a call number of
// its own. Work given to a call's executor runs on the thread while that call, or a call
// nested in it (a blocking call made from a callback), is being driven; at any other time it
// goes to the shared context, so objects made after a call ended (a task it spawned that runs
// on) live on the workers and never wait for this thread. Objects that outlive a call but keep
// living in the loop's reactor (a pooled connection) use the loop's lasting executor: work
// given to it while no call drives the loop is served by a stand-in thread, as is whatever a
// call left waiting in the reactor when it ended, until the next call drives the loop again.
// One thread at a time runs the reactor: a call takes it from a stand-in in one step under the
// loop's lock, and no stand-in starts while a call drives the loop.
class CallerLoop : public std::enable_shared_from_this<CallerLoop> {
 public:
  // Runs a job on another thread (the runtime's blocking pool).
  using HandOff = std::function<void(std::move_only_function<void()>)>;

  // `owner`: the runtime the loop serves; `shared`: the context work goes to when no call
  // drives the loop; `reactor`: whether the loop has a reactor of its own.
  CallerLoop(const void* owner, asio::io_context& shared, HandOff hand_off, bool reactor);
  ~CallerLoop();
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;

  // The loop for a blocking call about to be made on this thread for the runtime `owner`: the
  // loop this thread drives now (the new call nests in it), or a loop taken for the call (see
  // above) and given back when the call's `Driving` ends.
  static std::shared_ptr<CallerLoop> for_call(const void* owner, asio::io_context& shared, const HandOff& hand_off);
  // The most loops with a reactor a runtime keeps.
  static std::size_t cap() noexcept;

  asio::io_context& shared() const noexcept { return shared_; }
  bool has_reactor() const noexcept { return own_ != nullptr; }
  // The loop's own reactor (only for a loop that has one), for an object about to be made there.
  asio::io_context& reactor() const noexcept {
    reactor_used_.store(true, std::memory_order_relaxed);
    return *own_;
  }
  // Where I/O objects made by `call`'s operation live: the loop's own reactor while the call
  // is being driven, the shared context otherwise (or always, without a reactor).
  asio::io_context& context_for(std::uint64_t call) const noexcept;
  // True on the driving thread while `call` is being driven (or a call nested in it).
  bool driving_here(std::uint64_t call) const noexcept;
  // Queues `f` for the driving thread while `call` is driven, or hands it to the context.
  void post(std::uint64_t call, std::move_only_function<void()> f);
  // The executor for an object made by `call`'s operation that may outlive the call (a pooled
  // connection's strand): the loop's lasting executor while the call is driven in the loop's
  // reactor, the shared context's otherwise.
  asio::any_io_executor lasting_executor(std::uint64_t call);
  // Runs `f` in the loop's reactor from any thread, at any time: on a thread that runs the
  // reactor now, after its current handler; otherwise queued there, with a stand-in started to
  // serve it when no call drives the loop.
  void post_lasting(std::move_only_function<void()> f);
  // True on the thread that runs the loop's reactor now.
  bool running_here() const noexcept;

  // One blocking call driving the loop on this thread, for the scope. Work still queued when
  // the outermost call ends goes to the context, and the loop is given back.
  class Driving {
   public:
    explicit Driving(CallerLoop& loop);
    ~Driving();
    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;
    std::uint64_t call() const noexcept { return call_; }

   private:
    CallerLoop& loop_;
    CallerLoop* saved_;
    std::uint64_t call_;
  };

  // Runs queued work and the loop's reactor on this thread until `done` is set through
  // `mark_done`; waits in the reactor (or, without one, for queued work) meanwhile. False when
  // the call was left unfinished: this process is a child of fork() made during the call (from a
  // callback run by it), and the call's work, its reactor and its sockets are the parent's. Once
  // the process began to exit the thread parks here instead.
  bool run_until(const bool& done);
  // True in a child of fork() for a loop of its parent.
  bool inherited() const noexcept { return generation_ != fork_generation(); }
  // Sets `done` and wakes the driving thread.
  void mark_done(bool& done);

 private:
  bool active(std::uint64_t call) const noexcept {
    // Calls are numbered upwards and a call never becomes active again once it ended, so a
    // reader on another thread can only mistake an ended call for ended.
    return drivers_.load(std::memory_order_acquire) > 0 && call >= session_first_.load(std::memory_order_relaxed);
  }
  bool try_take() noexcept {
    bool free = false;
    return taken_.compare_exchange_strong(free, true, std::memory_order_acquire);
  }
  // Wakes the thread out of its wait when it waits; called with `mutex_` held.
  void wake_locked();
  // At the end of the outermost call, while it is still driven: runs what is queued or due.
  void drain();
  static void run_guarded(std::move_only_function<void()>& f) noexcept;
  // At the end of the outermost call, still counted as driven: runs what is due in the reactor
  // and answers whether anything still waits there.
  bool reactor_idle();
  // The stand-in's loop (`ticket` tells it whether it was recalled before it started), and the
  // next call's taking the reactor back from it (`mutex_` held, the call already counted).
  void serve_parked(std::uint64_t ticket);
  void recall_stand_in(std::unique_lock<std::mutex>& lock);
  // Starts a stand-in; `mutex_` is held and no stand-in runs.
  void start_stand_in(std::unique_lock<std::mutex>& lock);
  // The stand-in leaves (`mutex_` held).
  void stand_in_left();
  // At the process's exit: out of every wait, the reactor stopped.
  void stop_for_exit();

  const void* owner_;
  asio::io_context& shared_;
  HandOff hand_off_;
  std::unique_ptr<asio::io_context> own_;  // null: no reactor of its own
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_;
  std::atomic<bool> taken_{false};  // lent to a call
  const std::uint64_t generation_ = fork_generation();
  std::mutex mutex_;
  std::condition_variable changed_;  // a stand-in left; queued work for a loop without reactor
  // Under `mutex_`. A stand-in is asked for only while no call drives the loop and none is
  // asked for already, and a call that takes the loop waits for a stand-in that has started, so
  // at most one ever runs, and never beside a call.
  bool stand_in_ = false;            // a stand-in is asked for and has not left
  bool stand_in_wanted_ = false;     // ... and has not been recalled yet
  bool stand_in_running_ = false;    // ... and its thread has taken it up
  std::uint64_t stand_in_ticket_ = 0;  // the number of the newest stand-in
  std::atomic<std::uint64_t> lasting_posts_{0};  // work given to the lasting executor (changed under `mutex_`)
  // Whether anything may wait in the reactor: set when an object is made there or work is given
  // to the lasting executor, cleared when the reactor is found idle. A call that made nothing
  // there (a lock handed over, a task joined) ends without polling it.
  mutable std::atomic<bool> reactor_used_{false};
  std::deque<std::move_only_function<void()>> queue_;
  std::atomic<int> drivers_{0};                 // nested calls being driven on the driving thread
  std::uint64_t last_call_ = 0;                 // the number of the newest call (driving thread)
  std::atomic<std::uint64_t> session_first_{0};  // the outermost call being driven now
  bool waiting_ = false;                        // the thread waits for work (under `mutex_`)
  std::optional<ExitStop> exit_stop_;  // made last, gone first: never stops a loop half made or undone
};

// The executor of one blocking call: what its operation sees as its executor. Its
// execution context is the loop's own reactor while the call is driven, so sockets and
// timers made from it wake only this thread.
class CallerExecutor {
 public:
  CallerExecutor(std::shared_ptr<CallerLoop> loop, std::uint64_t call, bool never_inline = false) noexcept
      : loop_(std::move(loop)), tag_(call << 1 | (never_inline ? 1 : 0)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return loop_->context_for(call()); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_inline() ? asio::execution::blocking_t(asio::execution::blocking.never)
                          : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  CallerExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return CallerExecutor(loop_, call(), true);
  }
  CallerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return CallerExecutor(loop_, call(), false);
  }

  template <class F>
  void execute(F&& f) const {
    if (!never_inline() && loop_->driving_here(call())) {
      std::decay_t<F> local(std::forward<F>(f));
      local();
      return;
    }
    loop_->post(call(), std::move_only_function<void()>(std::forward<F>(f)));
  }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return a.loop_ == b.loop_ && a.tag_ == b.tag_;
  }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return !(a == b); }

  CallerLoop& loop() const noexcept { return *loop_; }
  const std::shared_ptr<CallerLoop>& shared_loop() const noexcept { return loop_; }
  std::uint64_t call() const noexcept { return tag_ >> 1; }

 private:
  bool never_inline() const noexcept { return (tag_ & 1) != 0; }

  // Kept within the polymorphic executor's inline buffer (a shared pointer and one word),
  // so wrapping it allocates nothing.
  std::shared_ptr<CallerLoop> loop_;
  std::uint64_t tag_;  // the call's number, then whether it may run work inline
};

// A loop's lasting executor (see CallerLoop::post_lasting): its context is the loop's reactor,
// whoever drives it, at any time.
class LoopExecutor {
 public:
  explicit LoopExecutor(std::shared_ptr<CallerLoop> loop, bool never_inline = false) noexcept
      : loop_(std::move(loop)), never_inline_(never_inline) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept;
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_inline_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                         : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  LoopExecutor require(asio::execution::blocking_t::never_t) const noexcept { return LoopExecutor(loop_, true); }
  LoopExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return LoopExecutor(loop_, false); }

  template <class F>
  void execute(F&& f) const {
    if (!never_inline_ && loop_->running_here()) {
      std::decay_t<F> local(std::forward<F>(f));
      local();
      return;
    }
    loop_->post_lasting(std::move_only_function<void()>(std::forward<F>(f)));
  }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.loop_ == b.loop_ && a.never_inline_ == b.never_inline_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<CallerLoop> loop_;
  bool never_inline_;
};

// The executor for an object made from `ex` that may outlive the operation making it (a
// pooled connection's strand): a blocking call's executor, bare or under strands, is
// replaced by its loop's lasting one (see CallerLoop::lasting_executor), so the object does not
// name a call that has ended; any other executor is kept as it is.
asio::any_io_executor lasting_executor(const asio::any_io_executor& ex);

// The blocking call's executor under `ex`, bare or under strands; null for any other executor.
std::optional<CallerExecutor> caller_executor_of(const asio::any_io_executor& ex);

}  // namespace tarnwick::edges
