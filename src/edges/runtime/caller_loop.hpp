// The calling thread's own loop: a blocking call runs its operation on the thread that
// waits for it, so an operation that finishes without waiting costs no hand-off between
// threads. I/O readiness and timers stay with the shared context's workers; their
// completions come back to the waiting thread through the call's executor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::edges {

namespace asio = boost::asio;

// One per thread and context. Each blocking call on the thread drives it under a call
// number of its own. Work given to a call's executor runs on the thread while that call,
// or a call nested in it (a blocking call made from a callback), is being driven; at any
// other time it goes to the shared context, so objects made during a call that outlive it
// (a pooled connection, a task it spawned) go on working on the workers afterwards and
// never wait for this thread again.
class CallerLoop {
 public:
  explicit CallerLoop(asio::io_context& io) : io_(io) {}
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;

  // This thread's loop for `io`, made on first use.
  static std::shared_ptr<CallerLoop> for_this_thread(asio::io_context& io);

  asio::io_context& context() const noexcept { return io_; }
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

  // Runs queued work on this thread until `done` is set through `mark_done`; sleeps while
  // there is none.
  void run_until(const bool& done);
  // Sets `done` and wakes the driving thread.
  void mark_done(bool& done);

 private:
  bool active(std::uint64_t call) const noexcept { return drivers_ > 0 && call >= session_first_; }

  asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  int drivers_ = 0;                   // nested calls being driven on the owning thread
  std::uint64_t last_call_ = 0;       // the number of the newest call
  std::uint64_t session_first_ = 0;   // the outermost call being driven now
  bool sleeping_ = false;
};

// The executor of one blocking call: what its operation sees as its executor. Its
// execution context is the shared io_context, so sockets and timers made from it are
// served by the workers.
class CallerExecutor {
 public:
  CallerExecutor(std::shared_ptr<CallerLoop> loop, std::uint64_t call, bool never_inline = false) noexcept
      : loop_(std::move(loop)), tag_(call << 1 | (never_inline ? 1 : 0)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return loop_->context(); }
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

}  // namespace tarnwick::edges
