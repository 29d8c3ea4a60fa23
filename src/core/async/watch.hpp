// A watched value: one current value with a version that every change bumps.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"

namespace tarnwick::core {

// Copies share one value. Readers take a copy under a short lock; waiters learn of a
// change through `async_changed`, which honours Asio cancellation.
template <class T>
class Watch {
 public:
  using Signature = void(async_detail::error_code, std::uint64_t);

  explicit Watch(T initial = T()) : state_(std::make_shared<State>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }

  // Replaces the value and wakes every waiter.
  void set(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the lock and wakes every waiter.
  template <class F>
  void modify(F&& change) {
    async_detail::Deliveries out;
    std::lock_guard lock(state_->mutex);
    change(state_->value);
    ++state_->version;
    while (!state_->waiters.empty()) {
      auto w = async_detail::pop(state_->waiters);
      out.add(w, async_detail::error_code(), state_->version);
    }
  }

  // Completes with the current version once it differs from `seen`.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_changed(std::uint64_t seen, Token&& token = {}) {
    return boost::asio::async_initiate<Token, Signature>(Initiate{state_, seen}, token);
  }

  // The first value, current or future, for which `pred` holds.
  template <class Pred>
  boost::asio::awaitable<T> wait_until(Pred pred) {
    Watch self = *this;  // the frame keeps the shared value alive, not the caller's handle
    for (;;) {
      auto [value, version] = self.snapshot();
      if (pred(value)) co_return value;
      co_await self.async_changed(version, boost::asio::use_awaitable);
    }
  }

 private:
  struct State {
    using W = async_detail::Waiter<Signature>;
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::deque<std::shared_ptr<W>> waiters;

    void cancel(const std::shared_ptr<W>& w) {
      async_detail::Deliveries out;
      std::lock_guard lock(mutex);
      if (async_detail::unpark(waiters, w)) out.add(w, async_detail::aborted(), version);
    }
  };

  struct Initiate {
    std::shared_ptr<State> state;
    std::uint64_t seen;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto ex = async_detail::executor_of(handler);
      async_detail::Deliveries out;
      std::lock_guard lock(state->mutex);
      if (state->version != seen) {
        out.add(ex, std::forward<Handler>(handler), async_detail::error_code(), state->version);
        return;
      }
      async_detail::park(state, state->waiters, ex, std::forward<Handler>(handler));
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::core
