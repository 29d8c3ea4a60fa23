// An operation raced against a timer, where the loser is abandoned rather than awaited.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/stop.hpp"

namespace tarnwick::core {

namespace race_detail {

namespace asio = boost::asio;

// Both contenders run on one strand, so the flags and the two signals (which are not
// thread-safe) are only touched there.
//
// A contender is cancelled only once it has started (and so is suspended, the strand being
// busy with the canceller): Asio 1.81's co_spawn entry point throws out of the runtime when
// a cancellation reaches a coroutine that finishes without ever suspending. One that has not
// started yet finds the race decided and returns at once instead.
template <class T>
struct Race {
  explicit Race(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  bool decided = false;
  bool op_started = false;
  bool timer_started = false;
  std::optional<T> value;
  std::exception_ptr failure;
  asio::cancellation_signal op_cancel;
  asio::cancellation_signal timer_cancel;
  StopSignal done;

  void cancel_op() {
    if (op_started) op_cancel.emit(asio::cancellation_type::terminal);
  }
  void cancel_timer() {
    if (timer_started) timer_cancel.emit(asio::cancellation_type::terminal);
  }
  void cancel_both() {
    if (decided) return;
    decided = true;
    cancel_op();
    cancel_timer();
  }
};

template <class T>
asio::awaitable<void> run_op(std::shared_ptr<Race<T>> race, asio::awaitable<T> op) {
  if (race->decided) co_return;
  race->op_started = true;
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
  if (race->decided) co_return;  // the timer won, or the waiter went away
  race->decided = true;
  race->value = std::move(value);
  race->failure = failure;
  race->cancel_timer();
  race->done.trigger();
}

template <class T, class Timer>
asio::awaitable<void> run_timer(std::shared_ptr<Race<T>> race, asio::awaitable<Timer> timer) {
  if (race->decided) co_return;
  race->timer_started = true;
  try {
    if constexpr (std::is_void_v<Timer>) {
      co_await std::move(timer);
    } else {
      // A timer that answers whether it ran out, rather than throwing when cancelled.
      const bool ran_out = co_await std::move(timer);
      if (!ran_out) co_return;
    }
  } catch (...) {
    co_return;  // cancelled: the operation finished first
  }
  if (race->decided) co_return;
  race->decided = true;
  race->cancel_op();
  race->done.trigger();
}

template <class T>
void cancel_on_strand(std::shared_ptr<Race<T>> race) {
  auto cancel = [race]() { race->cancel_both(); };
  asio::post(race->strand, std::move(cancel));
}

}  // namespace race_detail

// Runs `op` and `timer` side by side: the op's value when it finishes first, nothing when
// the timer does. The loser gets a terminal cancellation and is left to end on its own, so
// an operation that ignores cancellation never holds the caller past the timer. An
// exception thrown by `op` is rethrown here; cancelling the caller cancels both.
// `timer` is an awaitable<void> that throws when cancelled, or an awaitable<bool> that
// answers false then.
template <class T, class Timer>
boost::asio::awaitable<std::optional<T>> race_timer(boost::asio::awaitable<T> op, boost::asio::awaitable<Timer> timer) {
  namespace asio = boost::asio;
  using race_detail::Race;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race<T>>(asio::make_strand(ex));
  auto op_task = race_detail::run_op<T>(race, std::move(op));
  auto timer_task = race_detail::run_timer<T, Timer>(race, std::move(timer));
  // The completion handlers keep the race alive: co_spawn clears each slot after the
  // contender's frame is gone, and that frame may have held the last reference to the signal.
  auto keep_op = [race](std::exception_ptr) {};
  auto keep_timer = [race](std::exception_ptr) {};
  asio::co_spawn(race->strand, std::move(op_task), asio::bind_cancellation_slot(race->op_cancel.slot(), std::move(keep_op)));
  asio::co_spawn(race->strand, std::move(timer_task),
                 asio::bind_cancellation_slot(race->timer_cancel.slot(), std::move(keep_timer)));
  try {
    co_await race->done.async_wait(asio::use_awaitable);
  } catch (...) {
    race_detail::cancel_on_strand(race);
    throw;
  }
  if (race->failure) std::rethrow_exception(race->failure);
  co_return std::move(race->value);
}

}  // namespace tarnwick::core
