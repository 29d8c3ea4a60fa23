// An operation raced against a timer, where the loser is abandoned rather than awaited.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/first_of.hpp"

namespace tarnwick::core {

namespace race_detail {

// Both contenders run on the race's strand, so the flag needs no lock.
struct Decided {
  bool op_ended = false;
};

template <class T>
boost::asio::awaitable<T> run_op(std::shared_ptr<Decided> decided, boost::asio::awaitable<T> op) {
  try {
    T value = co_await std::move(op);
    decided->op_ended = true;
    co_return value;
  } catch (...) {
    decided->op_ended = true;
    throw;
  }
}

// Whether the timer ran out. One that ends without throwing, or (an awaitable<bool>) answers
// true, ran out; one that throws or answers false was cancelled. A timer whose turn comes after
// the op has already ended is never started.
template <class Timer>
boost::asio::awaitable<bool> run_timer(std::shared_ptr<Decided> decided, boost::asio::awaitable<Timer> timer) {
  if (decided->op_ended) co_return false;
  if constexpr (std::is_void_v<Timer>) {
    co_await std::move(timer);
    co_return true;
  } else {
    const bool ran_out = co_await std::move(timer);
    co_return ran_out;
  }
}

}  // namespace race_detail

// Runs `op` and `timer` side by side: the op's value when it finishes first, nothing when
// the timer does. The loser gets a terminal cancellation and is left to end on its own, so
// an operation that ignores cancellation never holds the caller past the timer. An
// exception thrown by `op` is rethrown here; cancelling the caller cancels both.
// `timer` is an awaitable<void> that throws when cancelled, or an awaitable<bool> that
// answers false then. The op starts first: fakes whose sleeps end at once rely on it.
template <class T, class Timer>
boost::asio::awaitable<std::optional<T>> race_timer(boost::asio::awaitable<T> op, boost::asio::awaitable<Timer> timer) {
  FirstOf<T, bool> race(co_await boost::asio::this_coro::executor);
  auto decided = std::make_shared<race_detail::Decided>();
  race.template start<0>(race_detail::run_op<T>(decided, std::move(op)));
  race.template start<1>(race_detail::run_timer<Timer>(decided, std::move(timer)));
  for (;;) {
    const auto first = co_await race.next(FirstPick::earliest);
    if (first == 0) co_return value_of<T>(race.template take<0>());
    auto ran_out = race.template take<1>();
    if (ran_out.index() == 0 && std::get<0>(ran_out)) co_return std::nullopt;
  }
}

}  // namespace tarnwick::core
