/*
 * Exercises the coroutine primitives of tarnwick::core (AsyncMutex, AsyncRwLock, Watch, Channel,
 * StopSignal and race_timer) by driving each on a local io_context. Most tests start operations
 * with callback handlers bound to the context and then step it with poll(), checking state between
 * steps. poll() runs only handlers that are ready, and once the context has run out of work,
 * restart() is required before the next poll() does anything. Cancellation is injected by binding
 * a cancellation_signal's slot to a handler and emitting the terminal type. Contention tests run
 * the context on four threads with one strand per coroutine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/async/race.hpp"
#include "core/async/rwlock.hpp"
#include "core/async/stop.hpp"
#include "core/async/watch.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwick::core::AsyncMutex;
using tarnwick::core::AsyncRwLock;
using tarnwick::core::Channel;
using tarnwick::core::MutexGuard;
using tarnwick::core::RwGuard;
using tarnwick::core::StopSignal;
using tarnwick::core::race_timer;
using tarnwick::core::Watch;
using boost::system::error_code;

namespace {

// Suspends the calling coroutine for d on a timer made from its own executor; if the wait is
// cancelled, use_awaitable turns operation_aborted into a thrown system_error.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Records id when the lock is granted and -id just before the guard releases it at scope end. If
// two holders ever overlapped, another id would appear between an id and its negative.
asio::awaitable<void> take_in_turn(AsyncMutex m, std::vector<int>* order, int id) {
  MutexGuard g = co_await m.lock();
  order->push_back(id);
  co_await pause(1ms);  // held across an await
  order->push_back(-id);
}

}  // namespace

// All four coroutines are spawned before run(), so they reach lock() in spawn order. The strict
// pairs prove both first-come grants and that a holder suspended in pause keeps the others out.
// is_locked is false once the last guard is gone.
TEST(AsyncMutex, ServesWaitersInArrivalOrderAndIsHeldAcrossAwaits) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  for (int id = 1; id <= 4; ++id) {
    auto task = take_in_turn(m, &order, id);  // named, then moved in
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndDroppedGrantUnlocks) {
  asio::io_context io;
  AsyncMutex m;
  // try_lock works without the context, so the async_lock below finds the mutex held and must
  // queue.
  MutexGuard held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());

  asio::cancellation_signal sig;
  error_code got;
  bool done = false;
  m.async_lock(asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(io, [&](error_code ec, MutexGuard g) {
    got = ec;
    done = true;
    EXPECT_FALSE(g);
  })));
  // The queued lock is not ready, so poll leaves done false. The cancellation then completes it
  // with operation_aborted and an empty guard.
  io.poll();
  EXPECT_FALSE(done);
  sig.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  ASSERT_TRUE(done);
  EXPECT_EQ(got, asio::error::operation_aborted);

  // A grant whose completion is never looked at still gives the mutex back.
  m.async_lock(asio::bind_executor(io, [](error_code, MutexGuard) {}));
  // Unlocking hands the mutex to the queued no-op handler. Its guard is destroyed when the lambda
  // returns, and the mutex ends unlocked only if that destruction releases it.
  held.unlock();
  io.restart();
  io.poll();
  EXPECT_FALSE(m.is_locked());
}

// Two readers hold shared access when a writer queues. A reader that queues after the writer must
// wait behind it rather than join the current readers.
TEST(AsyncRwLock, ReadersShareAndAQueuedWriterHoldsBackLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  RwGuard r1 = lock.try_read();
  RwGuard r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  std::vector<std::string> events;
  RwGuard w, r3;
  lock.async_write(asio::bind_executor(io, [&](error_code ec, RwGuard g) {
    EXPECT_FALSE(ec);
    events.push_back("w");
    w = std::move(g);
  }));
  lock.async_read(asio::bind_executor(io, [&](error_code ec, RwGuard g) {
    EXPECT_FALSE(ec);
    events.push_back("r3");
    r3 = std::move(g);
  }));
  EXPECT_FALSE(lock.try_read());  // a writer is waiting: no overtaking
  io.poll();
  EXPECT_TRUE(events.empty());
  // The writer is granted only once the last reader releases, so after this poll events holds just
  // "w". The reader r3 follows only after w unlocks.
  r1.unlock();
  r2.unlock();
  io.restart();
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"w"}));
  // exclusive() distinguishes a write guard from a read guard.
  EXPECT_TRUE(w.exclusive());
  w.unlock();
  io.restart();
  io.poll();
  EXPECT_EQ(events, (std::vector<std::string>{"w", "r3"}));
}

// The reader queues behind the waiting writer even though r1 only holds a read. Cancelling the
// writer removes it from the queue, so the reader can share with r1 without r1 releasing.
TEST(AsyncRwLock, CancellingAQueuedWriterLetsTheReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock;
  RwGuard r1 = lock.try_read();
  asio::cancellation_signal sig;
  error_code writer_ec;
  lock.async_write(asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(io, [&](error_code ec, RwGuard) { writer_ec = ec; })));
  bool reader_in = false;
  RwGuard r2;
  lock.async_read(asio::bind_executor(io, [&](error_code ec, RwGuard g) {
    reader_in = !ec;
    r2 = std::move(g);
  }));
  io.poll();
  EXPECT_FALSE(reader_in);
  sig.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(writer_ec, asio::error::operation_aborted);
  EXPECT_TRUE(reader_in);
}

TEST(Watch, WaitUntilSeesALaterValueAndChangedHonoursCancellation) {
  asio::io_context io;
  Watch<int> w(0);
  int seen = -1;
  // wait_until completes with the first value that satisfies the predicate. set(1) leaves seen at
  // -1, and set(2) completes it with 2.
  auto waiter = w.wait_until([](int v) { return v >= 2; });
  asio::co_spawn(io, std::move(waiter), [&](std::exception_ptr e, int v) {
    EXPECT_FALSE(e);
    seen = v;
  });
  io.poll();
  w.set(1);
  io.restart();
  io.poll();
  EXPECT_EQ(seen, -1);
  w.set(2);
  io.restart();
  io.poll();
  EXPECT_EQ(seen, 2);

  asio::cancellation_signal sig;
  error_code got;
  // Passing the current version waits for a later change. None is made, so only the cancellation
  // can complete the wait, and it does so with operation_aborted.
  w.async_changed(w.version(), asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(io, [&](error_code ec, std::uint64_t) { got = ec; })));
  sig.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(got, asio::error::operation_aborted);
}

// The channel buffers one value. The send of "a" fills the slot and completes at once, while the
// send of "b" completes only after a receive frees the slot.
TEST(Channel, HoldsOneValueKeepsItThroughCloseAndRefusesSendsAfter) {
  asio::io_context io;
  Channel<std::string> ch;
  std::vector<std::string> sent;
  ch.async_send("a", asio::bind_executor(io, [&](error_code ec) { sent.push_back(ec ? "fail a" : "a"); }));
  ch.async_send("b", asio::bind_executor(io, [&](error_code ec) { sent.push_back(ec ? "fail b" : "b"); }));
  io.poll();
  EXPECT_EQ(sent, (std::vector<std::string>{"a"}));  // the slot is full: b waits

  std::vector<std::string> got;
  // The value is dereferenced only when ec is clear; on error the message text is recorded
  // instead.
  auto recv = [&](error_code ec, std::optional<std::string> v) { got.push_back(ec ? ec.message() : *v); };
  ch.async_receive(asio::bind_executor(io, recv));
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));

  ch.close();  // "b" is buffered and stays
  error_code after;
  // After close, sends fail with broken_pipe. Receives first drain the buffered "b" and then
  // complete with eof and an empty optional.
  ch.async_send("c", asio::bind_executor(io, [&](error_code ec) { after = ec; }));
  ch.async_receive(asio::bind_executor(io, recv));
  ch.async_receive(asio::bind_executor(io, [&](error_code ec, std::optional<std::string> v) {
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_FALSE(v);
    got.push_back("end");
  }));
  io.restart();
  io.poll();
  EXPECT_EQ(after, asio::error::broken_pipe);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "end"}));
}

// A cancelled receive completes with operation_aborted. Then 1 fills the slot, so the send of 2
// queues; cancelling that send must discard 2, leaving only 1 to receive.
TEST(Channel, CancelledReceiveAndSendLeaveNoTrace) {
  asio::io_context io;
  Channel<int> ch;
  asio::cancellation_signal sig;
  error_code got;
  ch.async_receive(asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(io, [&](error_code ec, std::optional<int>) { got = ec; })));
  sig.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(got, asio::error::operation_aborted);
  ch.async_send(1, asio::bind_executor(io, [](error_code) {}));
  asio::cancellation_signal sig2;
  error_code send_ec;
  ch.async_send(2, asio::bind_cancellation_slot(sig2.slot(), asio::bind_executor(io, [&](error_code ec) { send_ec = ec; })));
  sig2.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(send_ec, asio::error::operation_aborted);
  // try_receive returns an optional that is nullopt when nothing is buffered.
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.try_receive(), std::nullopt);  // the cancelled 2 is gone
}

// The cancelled waiter reports operation_aborted and is not counted. trigger() returns true only
// on the first call. A wait started after triggering completes without error, so woken ends at 2
// earlier waiters + 1 later waiter = 3.
TEST(StopSignal, WakesEveryWaiterOnceAndLaterWaitersAtOnce) {
  asio::io_context io;
  StopSignal stop;
  int woken = 0;
  stop.async_wait(asio::bind_executor(io, [&](error_code ec) { woken += !ec; }));
  stop.async_wait(asio::bind_executor(io, [&](error_code ec) { woken += !ec; }));
  asio::cancellation_signal sig;
  error_code cancelled;
  stop.async_wait(asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(io, [&](error_code ec) { cancelled = ec; })));
  sig.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(cancelled, asio::error::operation_aborted);
  EXPECT_TRUE(stop.trigger());
  EXPECT_FALSE(stop.trigger());
  stop.async_wait(asio::bind_executor(io, [&](error_code ec) { woken += !ec; }));
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(stop.triggered());
}

// Eight coroutines, each on its own strand, share one mutex across four threads. Each reads the
// counter, yields through post so others can run, then writes v+1. Any overlap would overwrite
// another coroutine's write, so exactly 8 × 200 = 1600 shows no update was lost.
TEST(AsyncMutex, ManyThreadsContendWithoutLosingAnUpdate) {
  asio::io_context io;
  AsyncMutex m;
  int counter = 0;
  auto bump = [](AsyncMutex m, int* counter) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      MutexGuard g = co_await m.lock();
      int v = *counter;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      *counter = v + 1;
    }
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(asio::make_strand(io), bump(m, &counter), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 1600);
}

namespace {

// Completes without ever suspending.
asio::awaitable<int> at_once(int v) { co_return v; }

asio::awaitable<int> value_after(int v, std::chrono::milliseconds d) {
  co_await pause(d);
  co_return v;
}

// The StopSignal is never triggered, so only cancellation can end this wait. The catch block
// records that cancellation happened and rethrows.
asio::awaitable<int> until_cancelled(StopSignal never, bool* cancelled) {
  try {
    co_await never.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    *cancelled = true;
    throw;
  }
  co_return 0;
}

asio::awaitable<int> throws_after(std::chrono::milliseconds d) {
  co_await pause(d);
  throw std::runtime_error("op failed");
}

// Runs race to completion on io and wraps its result in one more optional. An empty outer optional
// means the completion never ran, while an inner nullopt is the timer's win. An exception from the
// race is rethrown inside the completion handler, so it propagates out of io.run() to the caller.
template <class T>
std::optional<std::optional<T>> race_on(asio::io_context& io, asio::awaitable<std::optional<T>> race) {
  std::optional<std::optional<T>> out;
  auto done = [&out](std::exception_ptr e, std::optional<T> v) {
    if (e) std::rethrow_exception(e);
    out = v;
  };
  asio::co_spawn(io, std::move(race), done);
  io.run();
  return out;
}

}  // namespace

TEST(RaceTimer, AnOpThatEndsFirstWinsAndTheTimerIsNotLeftRunning) {
  asio::io_context io;
  auto began = std::chrono::steady_clock::now();
  // The op ends before the timer even starts; no cancellation may reach a contender that
  // never suspended (Asio 1.81 would throw out of io.run()).
  auto out = race_on(io, race_timer(at_once(7), pause(10s)));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 7);
  // A slower op still beats a longer timer, and the timer is cancelled rather than waited out.
  asio::io_context io2;
  auto later = race_on(io2, race_timer(value_after(8, 20ms), pause(10s)));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 8);
  // began is taken before both races, so this bound covers both of them together, far below either
  // 10 s timer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// The op can only end by being cancelled, so the 20 ms timer wins. The result is nullopt, and the
// op's catch block has run.
TEST(RaceTimer, TheTimerWinsAndTheOpIsCancelledAndAbandoned) {
  asio::io_context io;
  bool cancelled = false;
  StopSignal never;
  auto out = race_on(io, race_timer(until_cancelled(never, &cancelled), pause(20ms)));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::nullopt);
  EXPECT_TRUE(cancelled);
}

TEST(RaceTimer, AnOpsExceptionReachesTheCaller) {
  asio::io_context io;
  // The op throws after 5 ms, long before the 10 s timer, and the exception leaves race_on through
  // io.run().
  EXPECT_THROW(race_on(io, race_timer(throws_after(5ms), pause(10s))), std::runtime_error);
}

namespace {

// A timer that answers whether it ran out instead of throwing: true when `d` passed, false
// when cancelled (noted in `cancelled`).
asio::awaitable<bool> answering_timer(std::chrono::milliseconds d, bool* cancelled) {
  // redirect_error stores the error in ec instead of throwing, so a cancelled wait finishes
  // normally.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Only operation_aborted counts as cancellation; any other error still returns false but leaves
  // the flag unset.
  if (ec == asio::error::operation_aborted) *cancelled = true;
  co_return !ec;
}

asio::awaitable<bool> answers_false_at_once() { co_return false; }

}  // namespace

// When the op wins, the cancelled timer answers false instead of throwing, and the op's 4 is
// returned. When the timer runs out it answers true, and the race yields nullopt without
// cancelling anything on the timer's side.
TEST(RaceTimer, ATimerThatAnswersDecidesOnlyWhenItRanOut) {
  struct Row {
    const char* name;
    std::chrono::milliseconds op_after;
    std::chrono::milliseconds timer_after;
    std::optional<int> want;
    bool timer_cancelled;
  };
  const Row rows[] = {
      {"the op first: the timer is cancelled and answers false", 5ms, 10s, 4, true},
      {"the timer runs out: nothing", 10s, 5ms, std::nullopt, false},
  };
  for (const auto& row : rows) {
    // Adds the row's name to any failure reported inside this iteration.
    SCOPED_TRACE(row.name);
    asio::io_context io;
    bool cancelled = false;
    auto out = race_on(io, race_timer(value_after(4, row.op_after), answering_timer(row.timer_after, &cancelled)));
    ASSERT_TRUE(out);  // no exception reached the caller
    EXPECT_EQ(*out, row.want);
    EXPECT_EQ(cancelled, row.timer_cancelled);
  }
  // A timer that answers false without being cancelled decides nothing: the op's value.
  asio::io_context io;
  auto out = race_on(io, race_timer(value_after(6, 5ms), answers_false_at_once()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 6);
}

// 300 races run on per-coroutine strands across four threads. The op delay is i%3 ms and the timer
// delay is (i*7)%3 ms, which always equals i%3; for example, i=5 gives 2 ms for both. Every race
// is therefore a tie, and each must still bump exactly one counter.
TEST(RaceTimer, ManyRacesOnAThreadPoolEachEndExactlyOnce) {
  asio::io_context io;
  std::atomic<int> values{0}, timeouts{0};
  auto one = [](int i, std::atomic<int>* values, std::atomic<int>* timeouts) -> asio::awaitable<void> {
    auto r = co_await race_timer(value_after(i, std::chrono::milliseconds(i % 3)),
                                 pause(std::chrono::milliseconds((i * 7) % 3)));
    if (r) {
      // A win by the op must carry its own index, not another race's value.
      EXPECT_EQ(*r, i);
      ++*values;
    } else {
      ++*timeouts;
    }
  };
  for (int i = 0; i < 300; ++i) asio::co_spawn(asio::make_strand(io), one(i, &values, &timeouts), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(values + timeouts, 300);
}
