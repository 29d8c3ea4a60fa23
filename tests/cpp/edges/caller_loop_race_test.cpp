// A caller loop taken back from its stand-in call after call while another thread keeps giving
// work to the loop's lasting executor: every call must start, and no stand-in may run the
// reactor while a call drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "edges/runtime/caller_loop.hpp"
#include "support/watchdog.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnwick::edges::CallerExecutor;
using tarnwick::edges::CallerLoop;

namespace {

// The blocking pool stand-ins run on: a few threads, so thousands of stand-ins reuse them.
// Jobs still queued when it is destroyed run before its threads exit.
class StandInPool {
 public:
  explicit StandInPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~StandInPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  StandInPool(const StandInPool&) = delete;
  StandInPool& operator=(const StandInPool&) = delete;

  CallerLoop::HandOff hand_off() {
    return [this](std::move_only_function<void()> job) {
      {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
      }
      ready_.notify_one();
    };
  }

 private:
  void serve() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Where the calling thread is, for the watchdog's report.
enum class CallerPhase : int { starting, entering, driving, leaving, cleaning_up };

const char* caller_phase_name(CallerPhase p) {
  switch (p) {
    case CallerPhase::starting: return "before the first call";
    case CallerPhase::entering: return "in Driving's constructor (taking the loop back from a stand-in)";
    case CallerPhase::driving: return "driving a call";
    case CallerPhase::leaving: return "in Driving's destructor";
    case CallerPhase::cleaning_up: return "cleaning up after the last call";
  }
  return "?";
}

struct RaceState {
  std::atomic<CallerPhase> phase{CallerPhase::starting};
  std::atomic<int> calls{0};
  std::atomic<long> lasting_ran{0};
  std::atomic<long> overlaps{0};
  std::atomic<bool> in_call{false};  // a call drives the loop now
};

}  // namespace

TEST(CallerLoopRace, CallsTakeTheLoopBackWhileLastingWorkArrivesFromAnotherThread) {
  constexpr int kCalls = 20'000;
  RaceState state;
  tarnwick::testing::Watchdog watchdog(60s, [&state] {
    std::fprintf(stderr,
                 "caller loop race: the calling thread is %s, after %d calls (%ld lasting jobs ran, %ld of them on a "
                 "stand-in while a call drove the loop)\n",
                 caller_phase_name(state.phase.load()), state.calls.load(), state.lasting_ran.load(),
                 state.overlaps.load());
  });
  asio::io_context shared;  // the workers' context: nothing in this test goes there
  StandInPool pool(3);
  auto loop = std::make_shared<CallerLoop>(&shared, shared, pool.hand_off(), true);
  ASSERT_TRUE(loop->has_reactor());
  const auto caller = std::this_thread::get_id();

  // The first call leaves a timer waiting in the reactor for good, so every call's end leaves a
  // stand-in and every call's start recalls one; and it hands out the lasting executor.
  std::shared_ptr<asio::steady_timer> forever;
  asio::any_io_executor lasting;
  {
    CallerLoop::Driving driving(*loop);
    lasting = loop->lasting_executor(driving.call());
    ASSERT_EQ(&asio::query(lasting, asio::execution::context), &loop->reactor());
    forever = std::make_shared<asio::steady_timer>(loop->reactor(), 1h);
    forever->async_wait([forever](boost::system::error_code) {});
  }

  std::atomic<bool> stop_posting{false};
  std::thread poster([&] {
    while (!stop_posting.load(std::memory_order_relaxed)) {
      asio::post(lasting, [&state, caller] {
        if (state.in_call.load() && std::this_thread::get_id() != caller) ++state.overlaps;
        ++state.lasting_ran;
      });
      // A few microseconds apart: sleep_for would wait tens of them.
      const auto next = std::chrono::steady_clock::now() + 3us;
      while (std::chrono::steady_clock::now() < next) std::this_thread::yield();
    }
  });

  for (int i = 0; i < kCalls; ++i) {
    state.phase = CallerPhase::entering;
    {
      CallerLoop::Driving driving(*loop);
      state.in_call = true;
      state.phase = CallerPhase::driving;
      {
        // Driven as a blocking call drives its operation: a short wait in the loop's reactor.
        bool done = false;
        asio::steady_timer wait(asio::any_io_executor(CallerExecutor(loop, driving.call())), 50us);
        wait.async_wait([&](boost::system::error_code) { loop->mark_done(done); });
        loop->run_until(done);
      }
      state.in_call = false;
      state.phase = CallerPhase::leaving;
    }
    state.calls.fetch_add(1);
  }

  state.phase = CallerPhase::cleaning_up;
  stop_posting = true;
  poster.join();
  // Cancelled where the reactor runs, so the stand-in finds the reactor idle and leaves, and the
  // pool's threads can end.
  asio::post(lasting, [forever] { forever->cancel(); });

  EXPECT_EQ(state.calls.load(), kCalls);
  EXPECT_GT(state.lasting_ran.load(), 0);
  EXPECT_EQ(state.overlaps.load(), 0) << "lasting work ran on a stand-in while a call drove the loop";
}
