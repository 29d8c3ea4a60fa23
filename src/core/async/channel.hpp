// A bounded channel of capacity one between producers and a consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/waiters.hpp"

namespace tarnwick::core {

// What one poll of a receive answers: a value, the end (closed and empty), or pending, in
// which case the poller's waker was kept and is called when a value or the end may be there.
template <class T>
struct Polled {
  enum class State : std::uint8_t { pending, value, ended };
  State state = State::pending;
  std::optional<T> value;

  static Polled waiting() { return Polled{}; }
  static Polled of(T v) { return Polled{State::value, std::optional<T>(std::move(v))}; }
  static Polled end() { return Polled{State::ended, std::nullopt}; }
  bool pending() const noexcept { return state == State::pending; }
};

// Copies share one channel. A send waits while the one slot is full; a receive waits while
// it is empty. Streams end with an in-band end value chosen by the user of the channel.
// `close` says the receiving side is gone: pending and later sends fail with
// broken_pipe, and receives drain what is buffered, then complete with eof. A value
// already buffered is never dropped by `close`. Every wait honours Asio cancellation; a
// cancelled send gives its value up.
//
// A receive may also be polled (`poll_receive`): the value is taken only by a poll, never
// handed to a waiting poller, so a poller that gives up loses nothing. One poller at a time
// keeps a waker (a later poll replaces it); the users of polling serialise their pollers.
template <class T>
class Channel {
 public:
  using SendSignature = void(async_detail::error_code);
  using ReceiveSignature = void(async_detail::error_code, std::optional<T>);

  Channel() : state_(std::make_shared<State>()) {}

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_send(T value, Token&& token = {}) {
    return boost::asio::async_initiate<Token, SendSignature>(SendInit{state_, std::move(value)}, token);
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return boost::asio::async_initiate<Token, ReceiveSignature>(ReceiveInit{state_}, token);
  }

  // The buffered value, if any, without waiting.
  std::optional<T> try_receive() {
    async_detail::Deliveries out;
    std::lock_guard lock(state_->mutex);
    return state_->take(out);
  }

  // The value, the end, or pending with `waker` kept (replacing an earlier poller's).
  Polled<T> poll_receive(Waker waker) {
    Waker replaced;  // dropped once the lock is released
    async_detail::Deliveries out;
    std::lock_guard lock(state_->mutex);
    if (auto v = state_->take(out)) {
      replaced = std::move(state_->ready_waker);
      return Polled<T>::of(std::move(*v));
    }
    if (state_->closed) {
      replaced = std::move(state_->ready_waker);
      return Polled<T>::end();
    }
    replaced = std::exchange(state_->ready_waker, std::move(waker));
    return Polled<T>::waiting();
  }

  // Takes back the kept waker of a poller that gave up, for the caller to drop unlocked.
  Waker forget_waker() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->ready_waker, nullptr);
  }

  void close() {
    async_detail::Deliveries out;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    out.call(std::exchange(state_->ready_waker, nullptr));
    while (!state_->senders.empty()) {
      auto w = async_detail::pop(state_->senders);
      out.add(w, async_detail::error_code(boost::asio::error::broken_pipe));
    }
    if (!state_->slot) {
      while (!state_->receivers.empty()) {
        auto w = async_detail::pop(state_->receivers);
        out.add(w, async_detail::error_code(boost::asio::error::eof), std::optional<T>());
      }
    }
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  struct State {
    using SendW = async_detail::Waiter<SendSignature, std::optional<T>>;
    using ReceiveW = async_detail::Waiter<ReceiveSignature>;
    std::mutex mutex;
    std::optional<T> slot;
    bool closed = false;
    std::deque<std::shared_ptr<SendW>> senders;
    std::deque<std::shared_ptr<ReceiveW>> receivers;
    Waker ready_waker;  // the poller's, while it waits

    // Takes the buffered value and refills the slot from the oldest parked sender.
    std::optional<T> take(async_detail::Deliveries& out) {
      std::optional<T> v = std::move(slot);
      slot.reset();
      if (v && !senders.empty()) {
        auto w = async_detail::pop(senders);
        slot = std::move(w->payload);
        out.add(w, async_detail::error_code());
      }
      return v;
    }

    void cancel(const std::shared_ptr<SendW>& w) {
      async_detail::Deliveries out;
      std::lock_guard lock(mutex);
      if (async_detail::unpark(senders, w)) out.add(w, async_detail::aborted());
    }
    void cancel(const std::shared_ptr<ReceiveW>& w) {
      async_detail::Deliveries out;
      std::lock_guard lock(mutex);
      if (async_detail::unpark(receivers, w)) {
        out.add(w, async_detail::aborted(), std::optional<T>());
      }
    }
  };

  struct SendInit {
    std::shared_ptr<State> state;
    T value;
    template <class Handler>
    void operator()(Handler&& handler) {
      auto ex = async_detail::executor_of(handler);
      async_detail::Deliveries out;
      std::lock_guard lock(state->mutex);
      if (state->closed) {
        out.add(ex, std::forward<Handler>(handler), async_detail::error_code(boost::asio::error::broken_pipe));
        return;
      }
      if (!state->receivers.empty()) {
        auto r = async_detail::pop(state->receivers);
        out.add(r, async_detail::error_code(), std::optional<T>(std::move(value)));
        out.add(ex, std::forward<Handler>(handler), async_detail::error_code());
        return;
      }
      if (!state->slot) {
        state->slot.emplace(std::move(value));
        out.add(ex, std::forward<Handler>(handler), async_detail::error_code());
        out.call(std::exchange(state->ready_waker, nullptr));
        return;
      }
      async_detail::park(state, state->senders, ex, std::forward<Handler>(handler), std::optional<T>(std::move(value)));
    }
  };

  struct ReceiveInit {
    std::shared_ptr<State> state;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto ex = async_detail::executor_of(handler);
      async_detail::Deliveries out;
      std::lock_guard lock(state->mutex);
      if (auto v = state->take(out)) {
        out.add(ex, std::forward<Handler>(handler), async_detail::error_code(), std::move(v));
        return;
      }
      if (state->closed) {
        out.add(ex, std::forward<Handler>(handler), async_detail::error_code(boost::asio::error::eof), std::optional<T>());
        return;
      }
      async_detail::park(state, state->receivers, ex, std::forward<Handler>(handler));
    }
  };

  std::shared_ptr<State> state_;
};

// Sends `value`, waiting for room: true when the channel took it, false when its
// receiving side is gone.
template <class T>
boost::asio::awaitable<bool> send_unless_closed(Channel<T> channel, T value) {
  async_detail::error_code ec;
  co_await channel.async_send(std::move(value), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace tarnwick::core
