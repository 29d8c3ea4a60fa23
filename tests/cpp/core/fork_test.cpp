// What a child of fork() finds of locks and state its parent was using: a lock a parent's thread
// or task held is told at once, never waited for; what is per process is made anew there; and
// the parent goes on as if nothing happened. Every child is bounded by an alarm and answers
// through its exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/mutex.hpp"
#include "core/async/rwlock.hpp"
#include "core/async/watch.hpp"
#include "core/fork_generation.hpp"
#include "core/per_process.hpp"
#include "core/process_lock.hpp"
#include "support/watchdog.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using namespace tarnwick::core;

namespace {

// Runs `body` in a child (bounded by an alarm) and answers its exit status: 0 when every check
// held, else the number of the first that failed; -signal when it was ended by one.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(10);
    std::_Exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1001;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// How an asynchronous lock completed, driven on a context of the caller's.
template <class Initiate>
std::optional<error_code> completion_of(Initiate initiate) {
  asio::io_context io;
  std::optional<error_code> got;
  initiate(io, got);
  io.run_for(1s);
  return got;
}

}  // namespace

// Threads of one process contend as for any mutex, while another thread forks children, each of
// which takes the lock at once (free at the fork) or is told at once that a thread of its
// parent holds it: never a wait, and the parent's count is never off.
TEST(ProcessLock, ThreadsContendAndEveryChildIsToldAtOnceWhoHoldsIt) {
  tarnwick::testing::Watchdog watchdog(120s, [] { std::fprintf(stderr, "a child or a contending thread hung\n"); });
  ProcessLock lock;
  long counter = 0;  // under `lock`
  std::atomic<long> counted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!lock.lock()) std::abort();  // this process's own threads are never told so
        ++counter;
        lock.unlock();
        ++mine;
      }
      counted += mine;
    });
  }
  int took = 0, told = 0;
  for (int forks = 0; forks < 100; ++forks) {
    const int status = in_child([&] {
      // 0: taken, and this process's from then on; 1: held by a thread of the parent.
      const auto began = std::chrono::steady_clock::now();
      const bool taken = lock.lock();
      if (std::chrono::steady_clock::now() - began > 1s) return 2;
      if (!taken) return lock.lock() ? 3 : 1;  // and so for good
      lock.unlock();
      return lock.lock() ? 0 : 4;
    });
    if (status == 0) {
      ++took;
    } else if (status == 1) {
      ++told;
    } else {
      ADD_FAILURE() << "a child answered " << status;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, counted.load());
  EXPECT_GT(took, 0);
  std::printf("children that took the lock: %d; told a thread of the parent held it: %d\n", took, told);
}

TEST(ProcessLock, AChildThatHeldItAtAForkTellsItsOwnChild) {
  ProcessLock lock;
  EXPECT_EQ(in_child([&] {
              if (!lock.lock()) return 1;  // free at the fork: the child's now
              // Its own child finds it held by a thread of its parent.
              const int grandchild = in_child([&] { return lock.lock() ? 1 : 0; });
              return grandchild == 0 ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(lock.lock());
  lock.unlock();
}

TEST(PerProcess, AChildMakesItsOwnFromTheParentsAndLeavesTheParentsAlone) {
  struct Counted {
    int made_from = -1;
    int uses = 0;
  };
  int made = 0;
  PerProcess<Counted> here([&made](Counted* inherited) {
    ++made;
    auto c = std::make_unique<Counted>();
    c->made_from = inherited ? inherited->uses : -1;
    return c;
  });
  Counted& parents = here.get();
  parents.uses = 7;
  EXPECT_EQ(&here.get(), &parents);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(in_child([&] {
              Counted& childs = here.get();
              if (&childs == &parents) return 1;
              if (childs.made_from != 7 || made != 2) return 2;  // seeded from the parent's copy
              if (&here.get() != &childs) return 3;              // made once in this process
              if (parents.uses != 7) return 4;                    // the parent's copy untouched
              return 0;
            }),
            0);
  EXPECT_EQ(&here.get(), &parents);
  EXPECT_EQ(made, 1);
}

// A mutex a task of the parent holds at the fork is held for good in the child: every way of
// taking it there answers at once. One free at the fork is the child's to use.
TEST(AsyncMutex, OneTheParentHeldIsRefusedAtOnceInTheChild) {
  AsyncMutex held, free_one;
  MutexGuard parents = held.try_lock();
  ASSERT_TRUE(parents);
  EXPECT_FALSE(held.held_across_fork());
  EXPECT_EQ(in_child([&] {
              if (!held.held_across_fork() || held.try_lock() || !held.is_locked()) return 1;
              auto got = completion_of([&](asio::io_context& io, std::optional<error_code>& out) {
                held.async_lock(asio::bind_executor(io, [&out](error_code ec, MutexGuard g) {
                  out = ec;
                  if (g) std::_Exit(9);
                }));
              });
              if (!got || *got != held_across_fork()) return 2;
              // Dropping the parent's guard here releases nothing: the hold is the parent's.
              parents.unlock();
              if (!held.held_across_fork()) return 3;
              // A mutex free at the fork works as ever.
              if (free_one.held_across_fork()) return 4;
              MutexGuard first = free_one.try_lock();
              if (!first || free_one.try_lock()) return 5;
              std::optional<error_code> second;
              asio::io_context io;
              free_one.async_lock(asio::bind_executor(io, [&second](error_code ec, MutexGuard) { second = ec; }));
              io.poll();
              if (second) return 6;  // waits for the child's own holder
              first.unlock();
              io.restart();  // the poll ran out of work
              io.run_for(1s);
              return second == error_code() ? 0 : 7;
            }),
            0);
  // The parent's hold and its waiters go on.
  std::optional<error_code> waited;
  asio::io_context io;
  held.async_lock(asio::bind_executor(io, [&waited](error_code ec, MutexGuard) { waited = ec; }));
  io.poll();
  EXPECT_FALSE(waited);
  parents.unlock();
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(waited, error_code());
}

TEST(AsyncRwLock, SharesTheParentHeldAreRefusedAtOnceInTheChild) {
  AsyncRwLock lock;
  RwGuard reader = lock.try_read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(in_child([&] {
              if (lock.try_read()) return 1;
              for (bool exclusive : {false, true}) {
                auto got = completion_of([&](asio::io_context& io, std::optional<error_code>& out) {
                  auto handler = asio::bind_executor(io, [&out](error_code ec, RwGuard) { out = ec; });
                  if (exclusive) {
                    lock.async_write(std::move(handler));
                  } else {
                    lock.async_read(std::move(handler));
                  }
                });
                if (!got || *got != held_across_fork()) return exclusive ? 3 : 2;
              }
              return 0;
            }),
            0);
  reader.unlock();
  EXPECT_TRUE(lock.try_read());
}

// A parent's thread inside the watch's lock at the fork (here: inside a change, which runs under
// it): the child goes on with the value as it stood, and its own changes wake its own waiters.
TEST(Watch, AChildGoesOnWhenAThreadOfItsParentHeldTheLock) {
  Watch<int> w(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false;
  std::thread changer([&] {
    w.modify([&](int& v) {
      v = 5;
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  const int status = in_child([&] {
    if (w.get() != 5 || w.version() != 0) return 1;  // as it stood: the change had not ended
    asio::io_context io;
    std::optional<std::uint64_t> seen;
    w.async_changed(0, asio::bind_executor(io, [&seen](error_code ec, std::uint64_t v) {
      if (!ec) seen = v;
    }));
    io.poll();
    if (seen) return 2;
    w.set(6);
    io.restart();
    io.run_for(1s);
    if (seen != 1u || w.get() != 6) return 3;
    return 0;
  });
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  changer.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(w.get(), 5);
  EXPECT_EQ(w.version(), 1u);
}
