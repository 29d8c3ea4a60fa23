// A first-in first-out asynchronous mutex that may be held across awaits.
#pragma once

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"

namespace tarnwick::core {

class AsyncMutex;

// Ownership of an AsyncMutex; unlocks when destroyed. An empty guard owns nothing.
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& other) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard() { unlock(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  void unlock() noexcept;

 private:
  friend class AsyncMutex;
  struct State;
  explicit MutexGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Waiters are served strictly in arrival order: an unlock hands the mutex to the oldest
// waiter directly, so a newcomer can never overtake it. A waiting lock honours Asio
// cancellation (it leaves the queue and completes with operation_aborted). The guard
// travels in the completion, so a completion that is dropped unseen still unlocks.
//
// A child of fork() finds the mutex as it was at the fork. Held then by a task or thread of the
// parent, it stays held there for good, since that holder never runs in the child: every lock
// in the child completes at once with `held_across_fork()` instead of waiting for ever.
class AsyncMutex {
 public:
  using Signature = void(async_detail::error_code, MutexGuard);

  AsyncMutex();

  // The guard now, or an empty guard when the mutex is held (here or, for good, by the parent).
  MutexGuard try_lock();

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return boost::asio::async_initiate<Token, Signature>(Initiate{state_}, token);
  }

  // The guard, awaited; a cancelled wait, and one refused as held across fork(), throws as
  // every awaitable does.
  boost::asio::awaitable<MutexGuard> lock();

  bool is_locked() const;
  // True when a task or thread of a process this one was forked from held the mutex at fork():
  // it is held for good here.
  bool held_across_fork() const;

 private:
  friend class MutexGuard;
  struct Initiate {
    std::shared_ptr<MutexGuard::State> state;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto ex = async_detail::executor_of(handler);
      start(std::move(ex), std::forward<Handler>(handler));
    }
    void start(boost::asio::any_io_executor ex, boost::asio::any_completion_handler<Signature> handler) const;
  };
  std::shared_ptr<MutexGuard::State> state_;
};

// What a lock completes with, at once, on a mutex held across fork() by the parent.
async_detail::error_code held_across_fork();

}  // namespace tarnwick::core
