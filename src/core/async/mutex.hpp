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
class AsyncMutex {
 public:
  using Signature = void(async_detail::error_code, MutexGuard);

  AsyncMutex();

  // The guard now, or an empty guard when the mutex is held.
  MutexGuard try_lock();

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return boost::asio::async_initiate<Token, Signature>(Initiate{state_}, token);
  }

  // The guard, awaited; a cancelled wait throws as every awaitable does.
  boost::asio::awaitable<MutexGuard> lock();

  bool is_locked() const;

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

}  // namespace tarnwick::core
