// A fair asynchronous read-write lock: many readers or one writer, served in arrival order.
#pragma once

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"

namespace tarnwick::core {

class AsyncRwLock;

// A held read or write share; released when destroyed.
class RwGuard {
 public:
  RwGuard() = default;
  RwGuard(RwGuard&&) noexcept = default;
  RwGuard& operator=(RwGuard&& other) noexcept;
  ~RwGuard() { unlock(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  bool exclusive() const noexcept { return exclusive_; }
  void unlock() noexcept;

 private:
  friend class AsyncRwLock;
  struct State;
  RwGuard(std::shared_ptr<State> s, bool exclusive) : state_(std::move(s)), exclusive_(exclusive) {}
  std::shared_ptr<State> state_;
  bool exclusive_ = false;
};

// A writer waiting blocks the readers that arrive after it, so writers never starve.
// Waits honour Asio cancellation; a cancelled waiter leaves the queue and whoever it was
// holding up is served. In a child of fork(), shares that tasks or threads of the parent held at
// the fork are held for good: every wait there completes at once with `held_across_fork()`.
class AsyncRwLock {
 public:
  using Signature = void(async_detail::error_code, RwGuard);

  AsyncRwLock();

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_read(Token&& token = {}) {
    return boost::asio::async_initiate<Token, Signature>(Initiate{state_, false}, token);
  }
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_write(Token&& token = {}) {
    return boost::asio::async_initiate<Token, Signature>(Initiate{state_, true}, token);
  }
  boost::asio::awaitable<RwGuard> read();
  boost::asio::awaitable<RwGuard> write();

  // A read share now, or an empty guard.
  RwGuard try_read();

 private:
  struct Initiate {
    std::shared_ptr<RwGuard::State> state;
    bool exclusive;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto ex = async_detail::executor_of(handler);
      start(std::move(ex), std::forward<Handler>(handler));
    }
    void start(boost::asio::any_io_executor ex, boost::asio::any_completion_handler<Signature> handler) const;
  };
  std::shared_ptr<RwGuard::State> state_;
};

}  // namespace tarnwick::core
