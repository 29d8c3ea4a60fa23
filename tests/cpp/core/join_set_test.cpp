// JoinSet: each finished task's id with its value or its exception, and a cancellation that
// marks only the tasks it reached before they finished.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/join_set.hpp"
#include "support/io_driver.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick::core::JoinSet;
using tarnwick::test_support::run_now;
using tarnwick::test_support::settle;

asio::awaitable<int> value(int v) { co_return v; }
asio::awaitable<int> throws() {
  // asio awaitables start suspended, so spawn returns normally and the exception surfaces only
  // when the task runs, stored as its result.
  throw std::runtime_error("boom");
  co_return 0;
}
asio::awaitable<int> forever() {
  // The deadline is the clock's maximum, so this task ends only if it is cancelled.
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

TEST(JoinSet, AnswersEachTasksIdWithItsValueOrItsFaultThenNothing) {
  asio::io_context io;
  int notified = 0;
  // The callback runs once per finished task, so the two tasks leave notified at 2.
  JoinSet<int> set(io.get_executor(), [&] { ++notified; });
  auto a = set.spawn(value(7));
  auto b = set.spawn(throws());
  EXPECT_NE(a, b);
  EXPECT_EQ(set.size(), 2u);
  std::set<std::uint64_t> ids;
  // Completion order is not fixed, so each result is matched to its task by id rather than by
  // position.
  for (int i = 0; i < 2; ++i) {
    auto joined = run_now(io, set.join_next());
    ASSERT_TRUE(joined);
    ids.insert(joined->id);
    EXPECT_FALSE(joined->aborted);
    if (joined->id == a) {
      EXPECT_EQ(std::get<0>(joined->result), 7);
    } else {
      EXPECT_THROW(std::rethrow_exception(std::get<1>(joined->result)), std::runtime_error);
    }
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{a, b}));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(run_now(io, set.join_next()));
}

TEST(JoinSet, CancelMarksTheTasksItReachedAndSparesTheFinished) {
  asio::io_context io;
  JoinSet<int> set(io.get_executor());
  auto done = set.spawn(value(1));
  // Settling here lets done finish before hung is spawned, so the cancel below reaches only hung.
  settle(io);
  auto hung = set.spawn(forever());
  settle(io);
  set.cancel_all();
  settle(io);
  std::map<std::uint64_t, bool> aborted;
  while (auto j = set.try_join_next()) aborted[j->id] = j->aborted;
  EXPECT_EQ(aborted, (std::map<std::uint64_t, bool>{{done, false}, {hung, true}}));
}

}  // namespace
