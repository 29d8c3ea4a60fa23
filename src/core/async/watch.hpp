// A watched value: one current value with a version that every change bumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"
#include "core/process_lock.hpp"

namespace tarnwick::core {

// Copies share one value. Readers take a copy under a short lock; waiters learn of a
// change through `async_changed`, which honours Asio cancellation.
//
// A child of fork() may reach a watch through an object it inherited. When a thread of the
// parent was inside the watch's lock at the fork, that lock stays held there for good: the child
// goes on with a watch of its own, started from the value and version as they stood.
template <class T>
class Watch {
  // Read without the lock when the parent's thread held it: a plain value cannot be half-made.
  static_assert(std::is_trivially_copyable_v<T>, "a watched value is copied as it stands across fork()");

 public:
  using Signature = void(async_detail::error_code, std::uint64_t);

  explicit Watch(T initial = T()) : state_(std::make_shared<State>(std::move(initial), 0)) {}

  T get() const {
    return locked(state_.get(), [](State& s) { return s.value; });
  }
  std::uint64_t version() const {
    return locked(state_.get(), [](State& s) { return s.version; });
  }
  std::pair<T, std::uint64_t> snapshot() const {
    return locked(state_.get(), [](State& s) { return std::pair<T, std::uint64_t>{s.value, s.version}; });
  }

  // Replaces the value and wakes every waiter.
  void set(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the lock and wakes every waiter.
  template <class F>
  void modify(F&& change) {
    async_detail::Deliveries out;
    locked(state_.get(), [&](State& s) {
      change(s.value);
      ++s.version;
      while (!s.waiters.empty()) {
        auto w = async_detail::pop(s.waiters);
        out.add(w, async_detail::error_code(), s.version);
      }
    });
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
    State(T v, std::uint64_t n) : value(std::move(v)), version(n) {}
    ProcessLock mutex;
    T value;
    std::uint64_t version = 0;
    std::deque<std::shared_ptr<W>> waiters;
    // This watch as a later process goes on with it, when a thread of an earlier one held
    // `mutex` at its fork. Never freed: it may hold waiters of whichever process made it.
    std::atomic<State*> successor{nullptr};

    void cancel(const std::shared_ptr<W>& w) {
      async_detail::Deliveries out;
      ProcessLockGuard lock(mutex);
      if (lock && async_detail::unpark(waiters, w)) out.add(w, async_detail::aborted(), version);
    }

    // Made from the value and version as they stand: the thread that held the lock is gone.
    State* successor_here() {
      State* next = successor.load(std::memory_order_acquire);
      if (next) return next;
      auto* fresh = new State(value, version);
      if (successor.compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) return fresh;
      delete fresh;  // another thread of this process made one first
      return next;
    }
  };

  // Runs `f` on this process's state with its lock held.
  template <class F>
  static decltype(auto) locked(State* s, F&& f) {
    for (;;) {
      ProcessLockGuard lock(s->mutex);
      if (lock) return f(*s);
      s = s->successor_here();
    }
  }

  // A handle on a state that may be a successor, which nothing owns.
  static std::shared_ptr<State> share(const std::shared_ptr<State>& root, State* s) {
    return s == root.get() ? root : std::shared_ptr<State>(std::shared_ptr<State>(), s);
  }

  struct Initiate {
    std::shared_ptr<State> state;
    std::uint64_t seen;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto ex = async_detail::executor_of(handler);
      async_detail::Deliveries out;
      locked(state.get(), [&](State& s) {
        if (s.version != seen) {
          out.add(ex, std::forward<Handler>(handler), async_detail::error_code(), s.version);
          return;
        }
        async_detail::park(share(state, &s), s.waiters, ex, std::forward<Handler>(handler));
      });
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::core
