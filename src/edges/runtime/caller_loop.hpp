// The calling thread's own loop: a blocking call runs its operation on the thread that
// waits for it, and the thread waits in a reactor of its own, so a call wakes its thread
// once per readiness event it waits on and no other thread at all. Sockets and timers made
// by a call's operation while the call is being driven live in that reactor; completions
// from other threads (a spawned task, a lock handed over) come back through the call's
// executor and wake the thread.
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

namespace tarnwick::edges {

namespace asio = boost::asio;

// One per thread and shared context (a thread that ends gives its loop back for the next
// thread to take, so threads that come and go do not each leave a reactor behind). Each
// blocking call on the thread drives it under a call number of its own. Work given to a
// call's executor runs on the thread while that call, or a call nested in it (a blocking
// call made from a callback), is being driven; at any other time it goes to the shared
// context, so objects made after a call ended (a task it spawned that runs on) live on the
// workers and never wait for this thread. What a call made in its own reactor and left
// waiting there when it ended (a timer of work it started, an abandoned read) is served by
// a stand-in thread until it is done or the next call drives the loop again.
class CallerLoop : public std::enable_shared_from_this<CallerLoop> {
 public:
  // Runs a job on another thread (the runtime's blocking pool).
  using HandOff = std::function<void(std::move_only_function<void()>)>;

  // `owner`: the runtime the loop serves; `shared`: the context work goes to when no call
  // drives the loop.
  CallerLoop(const void* owner, asio::io_context& shared, HandOff hand_off);
  ~CallerLoop();
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;

  // This thread's loop for the runtime `owner`, made (or taken back from an ended thread) on
  // first use; a new loop posts to `shared`.
  static std::shared_ptr<CallerLoop> for_this_thread(const void* owner, asio::io_context& shared,
                                                     const HandOff& hand_off);

  asio::io_context& shared() const noexcept { return shared_; }
  // Where I/O objects made by `call`'s operation live: the loop's own reactor while the call
  // is being driven, the shared context otherwise.
  asio::io_context& context_for(std::uint64_t call) const noexcept;
  // True on the driving thread while `call` is being driven (or a call nested in it).
  bool driving_here(std::uint64_t call) const noexcept;
  // Queues `f` for the driving thread while `call` is driven, or hands it to the context.
  void post(std::uint64_t call, std::move_only_function<void()> f);

  // One blocking call driving the loop on this thread, for the scope. Work still queued
  // when the outermost call ends goes to the context.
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
  // `mark_done`; waits in the reactor while there is nothing to run.
  void run_until(const bool& done);
  // Sets `done` and wakes the driving thread.
  void mark_done(bool& done);

 private:
  bool active(std::uint64_t call) const noexcept {
    // Calls are numbered upwards and a call never becomes active again once it ended, so a
    // reader on another thread can only mistake an ended call for ended.
    return drivers_.load(std::memory_order_acquire) > 0 && call >= session_first_.load(std::memory_order_relaxed);
  }
  // Wakes the thread out of its reactor when it waits there; called with `mutex_` held.
  void wake_locked();
  // At the end of the outermost call, while it is still driven: runs what is queued or due.
  void drain();
  static void run_guarded(std::move_only_function<void()>& f) noexcept;
  // After the outermost call: runs what is due and hands what is still waiting in the
  // reactor to a stand-in.
  void park();
  // True when nothing waits in the reactor any more (the reactor is not being run).
  bool reactor_idle();
  // The stand-in's loop; and the next call's taking the reactor back from it.
  void serve_parked();
  void recall_stand_in();

  const void* owner_;
  asio::io_context& shared_;
  HandOff hand_off_;
  asio::io_context own_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_;
  std::mutex mutex_;
  std::condition_variable stand_in_left_;
  bool stand_in_ = false;       // a stand-in serves the reactor (under `mutex_`)
  bool stand_in_wanted_ = false;  // ... and has not been recalled yet
  std::deque<std::move_only_function<void()>> queue_;
  std::atomic<int> drivers_{0};                 // nested calls being driven on the owning thread
  std::uint64_t last_call_ = 0;                 // the number of the newest call (owning thread)
  std::atomic<std::uint64_t> session_first_{0};  // the outermost call being driven now
  bool waiting_ = false;                        // the thread is in its reactor (under `mutex_`)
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

 private:
  std::uint64_t call() const noexcept { return tag_ >> 1; }
  bool never_inline() const noexcept { return (tag_ & 1) != 0; }

  // Kept within the polymorphic executor's inline buffer (a shared pointer and one word),
  // so wrapping it allocates nothing.
  std::shared_ptr<CallerLoop> loop_;
  std::uint64_t tag_;  // the call's number, then whether it may run work inline
};

// The executor for an object made from `ex` that may outlive the operation making it (a
// pooled connection's strand): a blocking call's executor, bare or under strands, is
// replaced by its context's own, so the object does not name a call that has ended; any
// other executor is kept as it is.
asio::any_io_executor lasting_executor(const asio::any_io_executor& ex);

}  // namespace tarnwick::edges
