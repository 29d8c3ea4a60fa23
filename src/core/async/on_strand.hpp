// Running a coroutine on a strand and awaiting it, with the awaiter's cancellation passed on
// safely. Awaiting `co_spawn(strand, op, use_awaitable)` directly lets Asio 1.81 forward a
// cancellation through a handler that it posts to the strand holding a raw pointer to the
// spawned operation's state; when the operation finishes first, that state is gone before the
// posted handler runs (a crash seen under load when a deadline and an answer arrive together).
// Here the cancellation is emitted on the strand itself, only while the operation still runs,
// and the shared state outlives both.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/stop.hpp"

namespace tarnwick::core {

namespace on_strand_detail {

template <class T>
struct State {
  boost::asio::cancellation_signal signal;  // touched only on the strand
  bool started = false;
  bool done = false;
  bool abandoned = false;
  std::optional<T> value;
  std::exception_ptr failure;
  StopSignal finished;
};

template <class T>
boost::asio::awaitable<void> run(std::shared_ptr<State<T>> s, boost::asio::awaitable<T> op) {
  if (s->abandoned) {
    s->done = true;
    co_return;
  }
  s->started = true;
  try {
    s->value.emplace(co_await std::move(op));
  } catch (...) {
    s->failure = std::current_exception();
  }
  s->done = true;
  s->finished.trigger();
}

}  // namespace on_strand_detail

template <class T, class Strand>
boost::asio::awaitable<T> await_on_strand(Strand strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using State = on_strand_detail::State<T>;
  auto state = std::make_shared<State>();
  auto task = on_strand_detail::run<T>(state, std::move(op));
  auto keep = [state](std::exception_ptr) {};
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(keep)));
  try {
    co_await state->finished.async_wait(asio::use_awaitable);
  } catch (...) {
    auto cancel = [state] {
      if (!state->started) {
        state->abandoned = true;
      } else if (!state->done) {
        state->signal.emit(asio::cancellation_type::terminal);
      }
    };
    asio::dispatch(strand, std::move(cancel));
    throw;
  }
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->value);
}

}  // namespace tarnwick::core
