// FirstOf: which contender a wait answers, what it hands over, and how cancellation travels.
// Contenders are held at gates (stop signals) so every order here is decided by the test, not
// by timing.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/first_of.hpp"
#include "core/async/stop.hpp"
#include "core/error.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick::core::FirstOf;
using tarnwick::core::FirstPick;
using tarnwick::core::StopSignal;
using tarnwick::core::value_of;

// Waits at `gate`, then answers `value`; notes a cancellation that reached it.
asio::awaitable<int> at_gate(StopSignal gate, int value, std::shared_ptr<bool> cancelled) {
  try {
    co_await gate.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    *cancelled = true;
    throw;
  }
  co_return value;
}

asio::awaitable<std::string> text_at_gate(StopSignal gate, std::string text) {
  co_await gate.async_wait(asio::use_awaitable);
  co_return text;
}

asio::awaitable<void> throws_at_gate(StopSignal gate) {
  co_await gate.async_wait(asio::use_awaitable);
  throw std::runtime_error("the contender failed");
}

asio::awaitable<tarnwick::core::Result<int>> refuses_at_gate(StopSignal gate) {
  co_await gate.async_wait(asio::use_awaitable);
  co_return tarnwick::core::fail(tarnwick::core::Error::make(tarnwick::core::ErrorKind::Unexpected, "refused"));
}

asio::awaitable<int> ready_value(int value) { co_return value; }

// Lets everything already queued on the caller's executor run first.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

template <class F>
void run(F body) {
  asio::io_context io;
  std::exception_ptr failure;
  auto done = [&failure](std::exception_ptr e) { failure = e; };
  asio::co_spawn(io, body(), done);
  io.run();
  if (failure) std::rethrow_exception(failure);
}

struct OrderCase {
  const char* name;
  int opened;  // the gate opened first
  std::size_t answered;
  int value;
};

TEST(FirstOf, TheContenderThatFinishesFirstIsAnsweredAndTheOtherKeepsRunning) {
  const std::vector<OrderCase> cases = {
      {"first wins", 0, 0, 10},
      {"second wins", 1, 1, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto cancelled = std::make_shared<bool>(false);
      FirstOf<int, int> first(co_await asio::this_coro::executor);
      auto start_both = [&](std::array<StopSignal, 2>& gates) {
        first.start<0>(at_gate(gates[0], 10, cancelled));
        first.start<1>(at_gate(gates[1], 20, cancelled));
      };
      std::array<StopSignal, 2> gates;
      start_both(gates);
      gates[c.opened].trigger();
      auto i = co_await first.next();
      EXPECT_EQ(i, c.answered);
      int got = i == 0 ? value_of<int>(first.take<0>()) : value_of<int>(first.take<1>());
      EXPECT_EQ(got, c.value);
      // The other is still armed and answers once its own gate opens: nothing was lost.
      EXPECT_TRUE(i == 0 ? first.armed<1>() : first.armed<0>());
      gates[1 - c.opened].trigger();
      auto j = co_await first.next();
      EXPECT_EQ(j, 1 - c.answered);
      int later = j == 0 ? value_of<int>(first.take<0>()) : value_of<int>(first.take<1>());
      EXPECT_EQ(later, 30 - c.value);

      // Freed slots take new contenders. Once both have finished, the earliest pick still
      // knows which finished first, and the ordered pick answers the lower slot.
      std::array<StopSignal, 2> again;
      start_both(again);
      again[c.opened].trigger();
      while (!(c.opened == 0 ? first.ready<0>() : first.ready<1>())) co_await yield();
      again[1 - c.opened].trigger();
      while (!first.ready<0>() || !first.ready<1>()) co_await yield();
      EXPECT_EQ(co_await first.next(FirstPick::earliest), c.answered);
      EXPECT_EQ(co_await first.next(FirstPick::in_order), 0u);
      EXPECT_FALSE(*cancelled);
    });
  }
}

TEST(FirstOf, BothReadyIsAnsweredAtRandomOrInOrder) {
  for (auto pick : {FirstPick::at_random, FirstPick::in_order}) {
    std::set<std::size_t> seen;
    run([&]() -> asio::awaitable<void> {
      FirstOf<int, int> first(co_await asio::this_coro::executor);
      for (int round = 0; round < 200; ++round) {
        first.start<0>(ready_value(1));
        first.start<1>(ready_value(2));
        while (!first.ready<0>() || !first.ready<1>()) co_await yield();
        auto i = co_await first.next(pick);
        seen.insert(i);
        // Both are taken, so both slots are free for the next round.
        EXPECT_EQ(value_of<int>(first.take<0>()), 1);
        EXPECT_EQ(value_of<int>(first.take<1>()), 2);
      }
    });
    if (pick == FirstPick::at_random) {
      EXPECT_EQ(seen, (std::set<std::size_t>{0, 1}));
    } else {
      EXPECT_EQ(seen, (std::set<std::size_t>{0}));
    }
  }
}

TEST(FirstOf, ValuesExceptionsAndResultsAreHandedOverAsTheyEnded) {
  run([&]() -> asio::awaitable<void> {
    std::array<StopSignal, 3> gates;
    FirstOf<std::string, void, tarnwick::core::Result<int>> first(co_await asio::this_coro::executor);
    first.start<0>(text_at_gate(gates[0], "words"));
    first.start<1>(throws_at_gate(gates[1]));
    first.start<2>(refuses_at_gate(gates[2]));
    for (int g : {2, 1, 0}) gates[static_cast<std::size_t>(g)].trigger();
    while (!first.ready<0>() || !first.ready<1>() || !first.ready<2>()) co_await yield();
    EXPECT_EQ(value_of<std::string>(first.take<0>()), "words");
    auto thrown = first.take<1>();
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(thrown));
    EXPECT_THROW(value_of<void>(std::move(thrown)), std::runtime_error);
    auto refused = value_of<tarnwick::core::Result<int>>(first.take<2>());
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "refused");
    }
    // Nothing is armed any more: a wait answers at once instead of waiting for nobody.
    EXPECT_EQ(co_await first.next(), (FirstOf<std::string, void, tarnwick::core::Result<int>>::npos));
  });
}

TEST(FirstOf, CancellingTheWaiterAndDroppingItCancelsEveryContender) {
  asio::io_context io;
  auto cancelled = std::array{std::make_shared<bool>(false), std::make_shared<bool>(false)};
  std::array<StopSignal, 2> never;
  bool aborted = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    FirstOf<int, int> first(co_await asio::this_coro::executor);
    first.start<0>(at_gate(never[0], 1, cancelled[0]));
    first.start<1>(at_gate(never[1], 2, cancelled[1]));
    try {
      co_await first.next();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  asio::cancellation_signal cut;
  asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(cut.slot(), asio::detached));
  io.poll();  // both contenders are now suspended at their gates
  cut.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(*cancelled[0]);
  EXPECT_TRUE(*cancelled[1]);
}

TEST(FirstOf, ALoserThatIgnoresCancellationDoesNotHoldTheCaller) {
  asio::io_context io;
  StopSignal late;
  std::atomic<bool> loser_ended{false};
  bool caller_done = false;
  auto stubborn = [](StopSignal gate, std::atomic<bool>* ended) -> asio::awaitable<int> {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await gate.async_wait(asio::use_awaitable);
    *ended = true;
    co_return 0;
  };
  auto caller = [&]() -> asio::awaitable<void> {
    FirstOf<int, int> first(co_await asio::this_coro::executor);
    first.start<0>(stubborn(late, &loser_ended));
    first.start<1>(ready_value(5));
    auto i = co_await first.next();
    EXPECT_EQ(i, 1u);
    EXPECT_EQ(value_of<int>(first.take<1>()), 5);
    first.cancel<0>();
    caller_done = true;  // leaving drops the loser unawaited
  };
  asio::co_spawn(io, caller(), asio::detached);
  while (!caller_done && io.run_one() > 0) {
  }
  EXPECT_TRUE(caller_done);
  EXPECT_FALSE(loser_ended);
  late.trigger();  // the loser ends on its own later, into a slot nobody reads
  io.run();
  EXPECT_TRUE(loser_ended);
}

// The pump's shape on a thread pool: two slots re-armed as they are taken, the waiter on a
// strand the contenders share, every contender's value taken exactly once.
TEST(FirstOf, ReArmedSlotsOnAThreadPoolLoseNothing) {
  asio::io_context io;
  std::atomic<int> loops{0};
  auto loop = [](std::atomic<int>* loops) -> asio::awaitable<void> {
    FirstOf<int, int> first(co_await asio::this_coro::executor);
    int next_a = 0, next_b = 0, taken_a = 0, taken_b = 0;
    while (taken_a < 100 || taken_b < 100) {
      if (!first.armed<0>() && next_a < 100) first.start<0>(ready_value(next_a++));
      if (!first.armed<1>() && next_b < 100) first.start<1>(ready_value(next_b++));
      auto i = co_await first.next(FirstPick::at_random);
      if (i == 0) {
        EXPECT_EQ(value_of<int>(first.take<0>()), taken_a++);
      } else {
        EXPECT_EQ(value_of<int>(first.take<1>()), taken_b++);
      }
    }
    ++*loops;
  };
  for (int i = 0; i < 20; ++i) asio::co_spawn(asio::make_strand(io), loop(&loops), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loops, 20);
}

}  // namespace
