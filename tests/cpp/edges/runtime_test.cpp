#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/stop.hpp"
#include "edges/clock/clock.hpp"
#include "edges/control/blocking.hpp"
#include "edges/runtime/shared_runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tarnwick::edges;

namespace {

asio::awaitable<int> add_later(int a, int b, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return a + b;
}

SharedRuntime& rt();

asio::awaitable<std::string> thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  co_return std::string(name);
}

asio::awaitable<std::string> name_on_worker() {
  auto on_worker = thread_name();
  co_return co_await asio::co_spawn(rt().executor(), std::move(on_worker), asio::use_awaitable);
}

asio::awaitable<int> throws() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("broken invariant");
}

SharedRuntime& rt() {
  auto r = shared_runtime();
  EXPECT_TRUE(r.has_value());
  return **r;
}

}  // namespace

TEST(SharedRuntime, BlockOnRunsOnTheCallingThreadAndReturnsTheOutput) {
  EXPECT_EQ(shared_runtime().value(), shared_runtime().value());
  EXPECT_EQ(rt().workers(), usable_cpus());
  EXPECT_EQ(rt().block_on(add_later(2, 3, 1ms)).value(), 5);
  // The operation's steps run here; what it spawns on the context runs on the workers.
  pthread_setname_np(pthread_self(), "block-on-caller");
  EXPECT_EQ(rt().block_on(thread_name()).value(), "block-on-caller");
  EXPECT_EQ(rt().block_on(name_on_worker()).value(), "tarnwick-py");
  auto fault = rt().block_on(throws());
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(fault.error().text, "broken invariant");
}

TEST(SharedRuntime, BlockingWorkHandsBackItsValueOrItsException) {
  std::move_only_function<int()> adds = [] { return 2 + 3; };
  EXPECT_EQ(rt().block_on(run_blocking<int>(std::move(adds))).value(), 5);
  // Work that throws ends the awaiting operation with that exception instead of leaving
  // it suspended (the call would never return).
  std::move_only_function<int()> breaks = []() -> int { throw std::runtime_error("the pool job broke"); };
  auto fault = rt().block_on(run_blocking<int>(std::move(breaks)));
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(fault.error().text, "the pool job broke");
}

TEST(SharedRuntime, BlockingOnEveryWorkerAtOnceStillCompletes) {
  // Each worker blocks on an operation that needs a worker to run: without the hand-over
  // this deadlocks as soon as every worker waits.
  unsigned n = rt().workers();
  std::atomic<unsigned> done{0};
  auto nested = [](std::atomic<unsigned>* done) -> asio::awaitable<int> {
    auto inner = rt().block_on(add_later(1, 1, 5ms));
    ++*done;
    co_return inner.value_or(-1);
  };
  std::vector<std::shared_ptr<Task<int>>> tasks;
  for (unsigned i = 0; i < n * 2; ++i) tasks.push_back(rt().spawn(nested(&done)));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < n * 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), n * 2);
  for (auto& t : tasks) {
    while (!t->finished()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(t->take()->value(), 2);
  }
}

namespace {

asio::awaitable<int> stopped(tarnwick::core::StopSignal signal) {
  co_await signal.async_wait(asio::use_awaitable);
  co_return 1;
}

// Queues work on the worker it runs on (which keeps it for itself), then blocks in place
// until that work has run.
asio::awaitable<int> queue_then_block(tarnwick::core::StopSignal signal) {
  auto trigger = [signal]() mutable { signal.trigger(); };
  asio::post(rt().executor(), std::move(trigger));
  auto waited = rt().block_on(stopped(signal));
  co_return waited.value_or(-1);
}

}  // namespace

TEST(SharedRuntime, WorkAWorkerKeptForItselfRunsWhileItBlocksInPlace) {
  auto task = rt().spawn(queue_then_block(tarnwick::core::StopSignal()));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!task->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task->finished());
  EXPECT_EQ(task->take()->value(), 1);
}

TEST(SharedRuntime, AbortEndsAnIdleTaskAsCancelled) {
  auto task = rt().spawn(add_later(1, 2, 10s));
  std::atomic<bool> woke{false};
  EXPECT_TRUE(task->set_waker([&] { woke = true; }));
  task->abort();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!woke && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(woke);
  auto out = task->take();
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().text, "task " + std::to_string(task->id()) + " was cancelled");
  EXPECT_FALSE(task->set_waker([] {}));  // already ended
}

TEST(SharedRuntime, NoBlockingContextIsRefused) {
  NoBlockingScope scope;
  auto r = rt().block_on(add_later(1, 1, 0ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, kBlockInPlaceRefused);
}

namespace {

// What a task spawned by a blocking call's operation saw once that call had returned.
struct Outlived {
  std::mutex mutex;
  std::condition_variable cv;
  std::string thread;
};

asio::awaitable<void> record_thread_later(std::shared_ptr<Outlived> out) {
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  co_await t.async_wait(asio::use_awaitable);
  auto name = co_await thread_name();
  std::lock_guard lock(out->mutex);
  out->thread = name;
  out->cv.notify_all();
}

asio::awaitable<int> spawn_and_return(std::shared_ptr<Outlived> out) {
  auto later = record_thread_later(std::move(out));
  asio::co_spawn(co_await asio::this_coro::executor, std::move(later), asio::detached);
  co_return 1;
}

asio::awaitable<int> add_on(asio::strand<asio::any_io_executor> strand) {
  auto op = add_later(1, 2, 1ms);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

// Blocks again from inside a blocking call's operation, as a callback run by it would,
// on work bound to the outer call's executor.
asio::awaitable<int> block_inside() {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto inner = rt().block_on(add_on(strand));
  co_return inner.value_or(-1);
}

}  // namespace

TEST(SharedRuntime, WorkOfACallThatOutlivesItRunsOnTheWorkers) {
  // The spawned task was bound to the call's executor; once the call returned nobody
  // drives that executor on this thread, so the task must not wait for this thread.
  auto out = std::make_shared<Outlived>();
  ASSERT_EQ(rt().block_on(spawn_and_return(out)).value(), 1);
  std::unique_lock lock(out->mutex);
  ASSERT_TRUE(out->cv.wait_for(lock, 5s, [&] { return !out->thread.empty(); }));
  EXPECT_EQ(out->thread, "tarnwick-py");
}

TEST(SharedRuntime, ANestedBlockingCallDrivesWorkOfTheCallAroundIt) {
  // Without the outer call's work being served by the inner wait this never ends.
  EXPECT_EQ(rt().block_on(block_inside()).value(), 3);
}

namespace {

CallerLoop::HandOff detached_thread() {
  return [](std::move_only_function<void()> f) { std::thread(std::move(f)).detach(); };
}

// The loop one call on a thread of its own drove.
std::shared_ptr<CallerLoop> loop_of_one_call(asio::io_context& io) {
  std::shared_ptr<CallerLoop> seen;
  std::thread([&] {
    seen = CallerLoop::for_call(&io, io, detached_thread());
    CallerLoop::Driving driving(*seen);
  }).join();
  return seen;
}

}  // namespace

TEST(CallerLoop, CallsBorrowLoopsAndAtMostTheCapHaveAReactor) {
  asio::io_context io;
  auto first = loop_of_one_call(io);
  ASSERT_TRUE(first->has_reactor());
  // A loop whose call ended serves the next call, whichever thread makes it.
  EXPECT_EQ(loop_of_one_call(io), first);

  // Calls held open at once: up to the cap each has a reactor of its own, the rest none.
  const std::size_t held = CallerLoop::cap() + 3;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<CallerLoop>> loops;
  bool release = false;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < held; ++i) {
    threads.emplace_back([&] {
      auto loop = CallerLoop::for_call(&io, io, detached_thread());
      CallerLoop::Driving driving(*loop);
      std::unique_lock lock(mutex);
      loops.push_back(loop);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return loops.size() == held; }));
    std::size_t with_reactor = 0;
    for (auto& l : loops) with_reactor += l->has_reactor() ? 1 : 0;
    EXPECT_EQ(with_reactor, CallerLoop::cap());
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  // Once the peak is over, calls are served by the loops it made.
  auto after = loop_of_one_call(io);
  EXPECT_TRUE(after->has_reactor());
  EXPECT_NE(std::find(loops.begin(), loops.end(), after), loops.end());
}

TEST(CallerLoop, WorkForALoopNoCallDrivesIsServedByAStandIn) {
  asio::io_context io;
  auto loop = CallerLoop::for_call(&io, io, detached_thread());
  asio::any_io_executor lasting;
  {
    CallerLoop::Driving driving(*loop);
    lasting = loop->lasting_executor(driving.call());
  }
  ASSERT_EQ(&asio::query(lasting, asio::execution::context), &loop->reactor());
  // Given after the call ended, from another thread: a handler, and one that waits on a timer
  // of the reactor (started where the reactor runs, as a connection's strand starts its reads).
  std::atomic<int> ran{0};
  std::thread([&] {
    asio::post(lasting, [&] { ++ran; });
    asio::post(lasting, [&] {
      auto timer = std::make_shared<asio::steady_timer>(lasting, 10ms);
      timer->async_wait([&, timer](boost::system::error_code) { ++ran; });
    });
  }).join();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ran.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 2);
}

TEST(CallerLoop, ACallDoesNotWaitForAStandInNoPoolThreadHasTakenUp) {
  // Every pool thread busy: the stand-in a call's end asks for is queued, not started.
  auto io = std::make_shared<asio::io_context>();
  auto queue = std::make_shared<std::vector<std::move_only_function<void()>>>();
  auto queue_mutex = std::make_shared<std::mutex>();
  CallerLoop::HandOff busy_pool = [queue, queue_mutex](std::move_only_function<void()> f) {
    std::lock_guard lock(*queue_mutex);
    queue->push_back(std::move(f));
  };
  auto loop = CallerLoop::for_call(io.get(), *io, busy_pool);
  std::shared_ptr<asio::steady_timer> timer;
  {
    CallerLoop::Driving driving(*loop);
    // Left waiting in the reactor when the call ends.
    timer = std::make_shared<asio::steady_timer>(loop->reactor(), 1h);
    timer->async_wait([timer](boost::system::error_code) {});
  }
  {
    std::lock_guard lock(*queue_mutex);
    ASSERT_EQ(queue->size(), 1u);
  }
  // The next call takes the reactor back without waiting for that stand-in to start and leave.
  // It keeps driving until the late stand-in has run: its own end asks for a fresh stand-in,
  // which would serve the hour-long timer.
  auto taken = std::make_shared<std::promise<void>>();
  auto ready = taken->get_future();
  auto release = std::make_shared<std::promise<void>>();
  std::thread second([loop, taken, done = release->get_future()]() mutable {
    CallerLoop::Driving driving(*loop);
    taken->set_value();
    done.wait();
  });
  const bool took = ready.wait_for(5s) == std::future_status::ready;
  // Started late, it finds itself recalled and leaves at once.
  std::vector<std::move_only_function<void()>> late;
  {
    std::lock_guard lock(*queue_mutex);
    late.swap(*queue);
  }
  EXPECT_EQ(late.size(), 1u);
  auto left = std::async(std::launch::async, [&late] {
    for (auto& job : late) job();
  });
  const bool left_at_once = left.wait_for(5s) == std::future_status::ready;
  release->set_value();
  second.join();
  {
    // The fresh stand-in the second call's end asked for is never started: dropped unrun.
    std::vector<std::move_only_function<void()>> unrun;
    std::lock_guard lock(*queue_mutex);
    unrun.swap(*queue);
  }
  EXPECT_TRUE(took);
  EXPECT_TRUE(left_at_once);
  // So a stand-in that did not leave finds its reactor idle and ends, rather than the test hanging.
  if (!left_at_once) asio::post(loop->reactor(), [timer] { timer->cancel(); });
}

// Waits (at most five seconds) for a task to end and answers its output.
template <class T>
std::optional<Joined<T>> await_task(Task<T>& task) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!task.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return task.take();
}

TEST(SharedRuntimeHandle, ClonesCountHoldersAndSpawnFromManyThreads) {
  auto made = shared_runtime_handle();
  ASSERT_TRUE(made.has_value());
  SharedRuntimeHandle handle = *made;
  const long base = handle.holders();
  EXPECT_GE(base, 2);  // the runtime's own reference and this one
  {
    SharedRuntimeHandle clone = handle;
    EXPECT_EQ(handle.holders(), base + 1);
  }
  EXPECT_EQ(handle.holders(), base);

  constexpr int kThreads = 8;
  constexpr int kTasks = 25;
  std::atomic<int> right{0};
  std::atomic<long> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, clone = handle, t]() mutable {
      long now = clone.holders();
      long seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::vector<std::shared_ptr<Task<int>>> tasks;
      for (int i = 0; i < kTasks; ++i) tasks.push_back(clone.spawn(add_later(t, i, 1ms)));
      for (int i = 0; i < kTasks; ++i) {
        auto out = await_task(*tasks[i]);
        if (out && out->has_value() && **out == t + i) ++right;
      }
      SharedRuntimeHandle dropped = std::move(clone);  // dropped on this thread
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), kThreads * kTasks);
  EXPECT_GT(most.load(), base);
  EXPECT_EQ(handle.holders(), base);  // every clone was dropped again
}

// A background owner: holds a handle and spawns through it long after whoever made it
// has gone, including from a task running on a worker.
asio::awaitable<int> spawn_follow_up(SharedRuntimeHandle handle) {
  auto follow_up = handle.spawn(thread_name());
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  while (!follow_up->finished()) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  auto name = follow_up->take();
  co_return name && name->has_value() && **name == "tarnwick-py" ? 1 : 0;
}

TEST(SharedRuntimeHandle, OutlivesItsCreatorAndSpawnsFromAWorker) {
  std::optional<SharedRuntimeHandle> kept;
  std::thread creator([&] {
    auto made = shared_runtime_handle();
    if (made) kept.emplace(std::move(*made));
  });
  creator.join();  // the thread that made the handle is gone
  ASSERT_TRUE(kept.has_value());
  const long holders = kept->holders();

  auto task = kept->spawn(spawn_follow_up(*kept));
  auto out = await_task(*task);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ(**out, 1);
  // The task's clone goes with its frame, which Asio frees just after the task ends.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (kept->holders() != holders && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(kept->holders(), holders);

  EXPECT_EQ(&kept->scheduler(), &shared_runtime().value()->scheduler());
}

TEST(SharedRuntimeHandle, SpawnsOnTheChildsOwnRuntimeAfterFork) {
  SharedRuntimeHandle handle = shared_runtime_handle().value();
  ASSERT_EQ(rt().block_on(add_later(1, 1, 1ms)).value(), 2);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    // The parent's workers do not exist here: a spawn through the old handle must still run.
    auto task = handle.spawn(add_later(2, 3, 1ms));
    auto out = await_task(*task);
    bool ok = out && out->has_value() && **out == 5 && !handle.scheduler().serves_this_process();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(handle.scheduler().serves_this_process());
}

TEST(RuntimeSlot, AFailedBuildIsFinal) {
  int attempts = 0;
  RuntimeSlot slot([&]() -> Joined<SharedRuntime*> {
    ++attempts;
    return std::unexpected(Fault{"no threads"});
  });
  EXPECT_EQ(slot.get().error().text, "no threads");
  EXPECT_EQ(slot.get().error().text, "no threads");
  EXPECT_EQ(attempts, 1);
}

TEST(RuntimeClock, DatesAndSleeps) {
  struct Case {
    std::uint64_t secs;
    int y, m, d;
  };
  for (auto c : {Case{0, 1970, 1, 1}, Case{86399, 1970, 1, 1}, Case{86400, 1970, 1, 2},
                 Case{951782400, 2000, 2, 29}, Case{253402300799ULL, 9999, 12, 31}}) {
    auto d = civil_date_of(c.secs);
    ASSERT_TRUE(d) << c.secs;
    EXPECT_EQ(d->year, c.y);
    EXPECT_EQ(d->month, c.m);
    EXPECT_EQ(d->day, c.d);
  }
  auto past = civil_date_of(253402300800ULL);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), tarnwick::core::ErrorKind::InvalidArg);
  EXPECT_EQ(past.error().message(),
            "253402300800 seconds after the Unix epoch is past 9999-12-31, the last day a rate table can be dated. A "
            "time in milliseconds looks like this: pass whole seconds");

  RuntimeClock clock;
  auto before = clock.elapsed();
  auto sleep = [](RuntimeClock* c) -> asio::awaitable<int> {
    co_await c->sleep({0, 20'000'000});
    co_return 0;
  };
  ASSERT_TRUE(rt().block_on(sleep(&clock)));
  auto after = clock.elapsed();
  EXPECT_GE((after.seconds - before.seconds) * 1'000'000'000LL + after.nanos - static_cast<long long>(before.nanos),
            20'000'000LL);
  EXPECT_GT(clock.wall_now().seconds, 1'700'000'000u);
  // A far-future sleep is clamped rather than overflowing, and cancels cleanly.
  auto forever = [](RuntimeClock* c) -> asio::awaitable<int> {
    co_await c->sleep({UINT64_MAX, 0});
    co_return 0;
  };
  auto task = rt().spawn(forever(&clock));
  task->abort();
  while (!task->finished()) std::this_thread::sleep_for(1ms);
}

TEST(OsEntropy, FillsEveryByteAndSeedsThirtyTwo) {
  OsEntropy e;
  EXPECT_EQ(e.debug(), "OsEntropy");
  std::vector<std::uint8_t> empty;
  EXPECT_TRUE(e.fill(empty));
  std::vector<std::uint8_t> big(4096, 0);
  ASSERT_TRUE(e.fill(big));
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);  // plausible, not all set
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 100);
  auto a = e.seed32(), b = e.seed32();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(PrintLine, ClosedStandardErrorIsIgnored) {
  print_line("a line from the test");
  int saved = dup(2);
  close(2);
  print_line("nobody hears this");
  dup2(saved, 2);
  close(saved);
}
