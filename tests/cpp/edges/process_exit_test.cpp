#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edges/runtime/process_exit.hpp"
#include "edges/runtime/shared_runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tarnwick::edges;

namespace {

asio::awaitable<int> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

// Ends at once and leaves an hour-long wait in its loop's reactor, for a stand-in to serve.
asio::awaitable<int> leave_a_timer() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 1h);
  timer->async_wait([timer](boost::system::error_code) {});
  co_return 1;
}

asio::awaitable<int> at_once() { co_return 1; }

template <class P>
bool wait_until(P done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The body of the child below: 0 when everything held, else the number of the check that failed.
int exit_in_this_process() {
  auto rt = shared_runtime();
  if (!rt) return 1;
  SharedRuntime& r = **rt;
  // A job running when the exit begins: the exit waits for it.
  std::atomic<bool> job_started{false}, job_done{false};
  r.spawn_blocking([&] {
    job_started = true;
    std::this_thread::sleep_for(200ms);
    job_done = true;
  });
  // A caller driving a call that would wait an hour, and a stand-in serving a loop's reactor.
  std::atomic<bool> caller_back{false};
  std::thread([&] {
    r.block_on(leave_a_timer());
    r.block_on(wait_for(std::chrono::hours(1)));
    caller_back = true;
  }).detach();
  if (!wait_until([&] { return job_started.load(); }, 5s)) return 2;
  std::this_thread::sleep_for(50ms);

  const auto began = std::chrono::steady_clock::now();
  if (!finish_native_work(3000ms)) return 3;  // a thread went on past its next step
  const auto took = std::chrono::steady_clock::now() - began;
  if (!job_done) return 4;  // the exit did not wait for the running job
  if (took > 2s) return 5;  // the idle and waiting threads were not stopped at once
  if (!exit_begun()) return 6;

  // Nothing new starts: a queued job and a spawned task stay unrun; the caller stays parked.
  std::atomic<bool> late_job{false};
  r.spawn_blocking([&] { late_job = true; });
  auto task = r.spawn(at_once());
  std::this_thread::sleep_for(100ms);
  if (late_job || task->finished()) return 7;
  if (caller_back) return 8;
  return 0;
}

}  // namespace

TEST(ProcessExit, EveryThreadStopsAtItsNextStepAndNothingNewStarts) {
  // The exit is for good in a process, so it is tried in a child of fork(), with a runtime of its
  // own; the child ends without exit handlers of its own.
  auto rt = shared_runtime();
  ASSERT_TRUE(rt.has_value());
  // The parent's threads settle first: the sanitizer's allocator is not kept whole across fork(),
  // and a thread of the parent starting up at that moment could leave its lock held.
  ASSERT_TRUE((*rt)->block_on(at_once()).has_value());
  std::this_thread::sleep_for(100ms);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) std::_Exit(exit_in_this_process());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed in the child";
}

namespace {

// Writes over as much of this thread's stack as a deep frame reaches.
void scribble_over_this_stack() {
  volatile unsigned char scrap[256 * 1024];
  for (std::size_t i = 0; i < sizeof scrap; ++i) scrap[i] = 0xA5;
}

}  // namespace

// A stop a thread of the parent keeps on its stack is the parent's: the child's new threads reuse
// that stack (the C library hands the parent's thread stacks to the child's new threads), and
// the child's exit must neither follow nor call what was there.
TEST(ProcessExit, AChildLeavesTheStopsOfItsParentsThreadsAlone) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps the parent's living threads registered in the child and ends a child
  // whose new thread gets one of their ids, which is what this test makes happen.
  GTEST_SKIP() << "the child's threads reuse the ids of the parent's, which ThreadSanitizer refuses";
#endif
  std::mutex mutex;
  std::condition_variable changed;
  bool registered = false, released = false;
  std::thread holder([&] {
    ExitStop stop([] { std::abort(); });  // never called: this test's parent does not exit
    std::unique_lock lock(mutex);
    registered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return registered; });
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::thread> reusers;
    for (int i = 0; i < 16; ++i) reusers.emplace_back(scribble_over_this_stack);
    for (auto& t : reusers) t.join();
    std::_Exit(finish_native_work(100ms) ? 0 : 1);
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  holder.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
