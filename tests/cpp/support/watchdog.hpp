// Ends the process with a report when a test still runs after its bound: a race that hangs
// fails at once, with what the test saw, instead of holding up the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwick::testing {

class Watchdog {
 public:
  // `report` writes what the test saw to stderr; it runs on the watchdog's thread.
  Watchdog(std::chrono::seconds bound, std::function<void()> report)
      : report_(std::move(report)), thread_([this, bound] {
          std::unique_lock lock(mutex_);
          if (done_cv_.wait_for(lock, bound, [this] { return done_; })) return;
          std::fprintf(stderr, "watchdog: no end after %llds: ", static_cast<long long>(bound.count()));
          report_();
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::function<void()> report_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace tarnwick::testing
