#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/receive_queue.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using tarnwick::core::Channel;
using tarnwick::core::Polled;
using tarnwick::core::ReceiveQueue;

namespace {

// -1 ends the stream in-band.
using Queue = ReceiveQueue<int>;
bool is_end(const int& v) { return v < 0; }

struct Rig {
  Channel<int> channel;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(channel, &is_end);
  asio::io_context io;
  std::vector<error_code> sends;
  void send(int v) {
    channel.async_send(v, asio::bind_executor(io, [this](error_code ec) { sends.push_back(ec); }));
    io.restart();
    io.poll();
  }
};

// A waker that counts its calls.
struct Counter {
  int calls = 0;
  tarnwick::core::Waker waker() {
    return [this] { ++calls; };
  }
};

std::optional<int> value_of(const Polled<int>& p) { return p.value; }

}  // namespace

TEST(ReceiveQueue, ServesPollersInArrivalOrderAndWakesEachInTurn) {
  Rig rig;
  Queue::Step a(rig.queue), b(rig.queue);
  Counter wa, wb;
  EXPECT_TRUE(a.poll(wa.waker()).pending());
  EXPECT_TRUE(b.poll(wb.waker()).pending());
  rig.send(1);
  EXPECT_EQ(wa.calls, 1);
  EXPECT_EQ(wb.calls, 0);  // behind a: not woken by a value a will take
  auto got = a.poll(nullptr);
  EXPECT_EQ(value_of(got), 1);
  EXPECT_EQ(wb.calls, 1);  // the turn passed
  EXPECT_TRUE(b.poll(wb.waker()).pending());
  rig.send(2);
  EXPECT_EQ(wb.calls, 2);
  EXPECT_EQ(value_of(b.poll(nullptr)), 2);
}

TEST(ReceiveQueue, AStepThatGivesUpTakesNothingAndPassesItsTurnOn) {
  Rig rig;
  Counter wb, wc;
  Queue::Step b(rig.queue), c(rig.queue);
  {
    Queue::Step a(rig.queue);
    Counter wa;
    EXPECT_TRUE(a.poll(wa.waker()).pending());
    EXPECT_TRUE(b.poll(wb.waker()).pending());
    EXPECT_TRUE(c.poll(wc.waker()).pending());
    rig.send(7);
    EXPECT_EQ(wa.calls, 1);  // woken, but a is dropped before it polls again
  }
  EXPECT_EQ(wb.calls, 1);
  EXPECT_EQ(wc.calls, 0);
  {
    Queue::Step gone = std::move(b);  // a moved step keeps its place; dropping it leaves
  }
  EXPECT_EQ(wc.calls, 1);
  EXPECT_EQ(value_of(c.poll(nullptr)), 7);
}

TEST(ReceiveQueue, TheEndIsSeenByEveryLaterReaderAndDroppingTheQueueFailsTheProducer) {
  Rig rig;
  rig.send(3);
  rig.send(-1);  // waits behind 3
  {
    Queue::Step s(rig.queue);
    EXPECT_EQ(value_of(s.poll(nullptr)), 3);
  }
  for (int i = 0; i < 2; ++i) {
    Queue::Step s(rig.queue);
    auto p = s.poll(nullptr);
    EXPECT_EQ(p.state, Polled<int>::State::ended);
  }
  rig.send(4);
  EXPECT_EQ(rig.sends.back(), asio::error::broken_pipe);

  Rig other;
  other.send(1);
  other.send(2);  // parked: the slot is full
  other.queue.reset();
  other.io.restart();
  other.io.poll();
  ASSERT_EQ(other.sends.size(), 2u);
  EXPECT_EQ(other.sends[1], asio::error::broken_pipe);
}

namespace {

asio::awaitable<void> produce(Channel<int> ch, int n) {
  for (int i = 0; i < n; ++i) co_await ch.async_send(i, asio::use_awaitable);
  co_await ch.async_send(-1, asio::use_awaitable);
}

asio::awaitable<void> consume(std::shared_ptr<Queue> q, std::vector<int>* got, std::mutex* m) {
  for (;;) {
    error_code ec;
    auto v = co_await Queue::async_receive(Queue::Step(q), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::lock_guard lock(*m);
    got->push_back(*v);
  }
}

}  // namespace

TEST(ReceiveQueue, AwaitingReadersOnManyThreadsShareEveryValueOnce) {
  asio::thread_pool pool(4);
  Channel<int> ch;
  auto q = std::make_shared<Queue>(ch, &is_end);
  std::vector<int> got;
  std::mutex m;
  for (int i = 0; i < 3; ++i) asio::co_spawn(pool, consume(q, &got, &m), asio::detached);
  asio::co_spawn(pool, produce(ch, 2000), asio::detached);
  q.reset();
  pool.join();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(got[i], i);
}

TEST(ReceiveQueue, ACancelledReceiveLosesNothing) {
  Rig rig;
  asio::cancellation_signal sig;
  error_code first;
  Queue::async_receive(Queue::Step(rig.queue),
                       asio::bind_cancellation_slot(sig.slot(), asio::bind_executor(rig.io, [&](error_code ec, std::optional<int>) {
                         first = ec;
                       })));
  std::optional<int> second;
  Queue::async_receive(Queue::Step(rig.queue),
                       asio::bind_executor(rig.io, [&](error_code, std::optional<int> v) { second = v; }));
  rig.channel.async_send(5, asio::bind_executor(rig.io, [](error_code) {}));  // wakes the first
  sig.emit(asio::cancellation_type::terminal);
  rig.io.restart();
  rig.io.poll();
  EXPECT_EQ(first, asio::error::operation_aborted);
  EXPECT_EQ(second, 5);
}
