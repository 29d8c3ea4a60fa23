// A clock whose time moves only when a test says so.
//
// Instant mode: a sleep moves the clock forward by its length and completes at once, so a
// loop of waits runs in no real time. Advance mode: a sleep waits until `advance` moves the
// clock to or past its end (a deadline can then race a slow operation); such a sleep honours
// Asio cancellation. The clock's own reads and moves of `now` take its lock, so a test thread
// may advance it while an I/O thread reads it; a test touching `now` directly does so alone.
#pragma once

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/ports/clock.hpp"
#include "core/async/stop.hpp"

namespace tarnwick::test_support {

class VirtualClock final : public app::ClockPort {
 public:
  enum class Mode { Instant, Advance };
  using nanoseconds = std::chrono::nanoseconds;

  explicit VirtualClock(Mode mode = Mode::Instant) : mode_(mode) {}

  std::string debug() const override { return "VirtualClock"; }
  app::TimeSpan elapsed() const override { return span(read_now()); }
  app::TimeSpan wall_now() const override { return span(read_now()); }
  core::Result<app::CivilDate> today() const override { return app::CivilDate{}; }

  boost::asio::awaitable<void> sleep(app::TimeSpan d) const override {
    sleeps.push_back(d.to_chrono());
    if (mode_ == Mode::Instant) {
      std::lock_guard lock(mutex_);
      now += d.to_chrono();
      co_return;
    }
    core::StopSignal wake;
    {
      std::lock_guard lock(mutex_);
      auto end = now + d.to_chrono();
      if (end <= now) co_return;
      sleepers_.push_back(Sleeper{end, wake});
    }
    co_await wake.async_wait(boost::asio::use_awaitable);
  }

  // Moves time forward and wakes every sleep that has ended. A cancelled sleep is simply
  // woken again, which it no longer notices.
  void advance(nanoseconds d) {
    std::vector<Sleeper> due;
    {
      std::lock_guard lock(mutex_);
      now += d;
      std::erase_if(sleepers_, [&](Sleeper& s) {
        if (s.end > now) return false;
        due.push_back(s);
        return true;
      });
    }
    for (auto& s : due) s.wake.trigger();
  }

  // Moves time to the end of the earliest waiting sleep; false when none waits. A driver
  // that calls this whenever nothing else is ready runs a whole timed flow in virtual time.
  bool advance_to_next() {
    nanoseconds step{0};
    {
      std::lock_guard lock(mutex_);
      if (sleepers_.empty()) return false;
      auto earliest = sleepers_.front().end;
      for (const auto& s : sleepers_) earliest = std::min(earliest, s.end);
      step = earliest > now ? earliest - now : nanoseconds{0};
    }
    advance(step);
    return true;
  }

  // Sleeps still waiting for time to pass (cancelled ones included until they would end).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

  static app::TimeSpan span(nanoseconds n) { return app::TimeSpan::from_chrono(n); }

  mutable nanoseconds now{0};
  // Every sleep asked for, in order.
  mutable std::vector<nanoseconds> sleeps;

 private:
  nanoseconds read_now() const {
    std::lock_guard lock(mutex_);
    return now;
  }

  struct Sleeper {
    nanoseconds end;
    core::StopSignal wake;
  };
  Mode mode_;
  mutable std::mutex mutex_;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace tarnwick::test_support
