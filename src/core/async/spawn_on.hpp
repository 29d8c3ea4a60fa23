// Awaiting an operation run on a strand, with the awaiting coroutine's cancellation forwarded.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::core {

// Runs `op` on `strand` and answers its value. Asio 1.81's co_spawn forwards a cancellation
// by queueing, on the strand, a call that refers to its own handler, which the spawned
// coroutine frees when it finishes first (a use after free whenever a race or deadline
// cancels an operation just as it ends). Here the forwarded signal is shared state emitted on
// the strand itself, where co_spawn's own forwarding then runs at once.
template <class T>
boost::asio::awaitable<T> spawn_on(boost::asio::strand<boost::asio::any_io_executor> strand,
                                   boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    auto forward = [signal, strand](asio::cancellation_type type) {
      auto emit = [signal, type] { signal->emit(type); };
      asio::post(strand, std::move(emit));
    };
    outer.assign(std::move(forward));
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  auto out = co_await asio::co_spawn(strand, std::move(op), token);
  if (outer.is_connected()) outer.clear();
  co_return out;
}

}  // namespace tarnwick::core
