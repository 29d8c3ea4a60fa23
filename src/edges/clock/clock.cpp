/*
 * Backs the clock and entropy ports with the steady clock, the system clock, asio timers and
 * getrandom, and writes lines to standard error. RuntimeClock measures elapsed time and sleep
 * targets from base_, the steady time at which it was made. wall_now and today read the system
 * clock instead, and civil_date_of turns epoch seconds into a calendar date.
 */
#include "edges/clock/clock.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/process_lock.hpp"

namespace tarnwick::edges {

std::string RuntimeClock::debug() const {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(base_.time_since_epoch());
  return fmt::format("RuntimeClock {{ base: {}ns }}", since_epoch.count());
}

app::TimeSpan RuntimeClock::elapsed() const { return app::TimeSpan::from_chrono(std::chrono::steady_clock::now() - base_); }

namespace {

// Now plus `d`; a duration too long to add to now waits until the far future instead of
// overflowing.
std::chrono::steady_clock::time_point deadline_after(app::TimeSpan d) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  // Counts the seconds left before the steady clock's maximum, less one so the added nanoseconds
  // cannot push past it.
  auto room = duration_cast<seconds>(steady_clock::time_point::max() - now).count() - 1;
  if (d.seconds >= static_cast<std::uint64_t>(room)) return steady_clock::time_point::max();
  return now + seconds(d.seconds) + nanoseconds(d.nanos);
}

}  // namespace

boost::asio::awaitable<void> RuntimeClock::sleep(app::TimeSpan d) const {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline_after(d));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> RuntimeClock::sleep_until_unless_cancelled(app::TimeSpan at) const {
  using namespace std::chrono;
  // A point too far to reach waits until the far future instead of overflowing.
  auto room = duration_cast<seconds>(steady_clock::time_point::max() - base_).count() - 1;
  steady_clock::time_point deadline = steady_clock::time_point::max();
  // `at` is an offset from base_, not from now: a clock made 5 s ago and asked for 8 s wakes about
  // 3 s from now.
  if (at.seconds < static_cast<std::uint64_t>(room)) deadline = base_ + seconds(at.seconds) + nanoseconds(at.nanos);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Returns true when the timer fired, and false when the wait ended with an error, such as the
  // timer being cancelled.
  co_return !ec;
}

app::TimeSpan RuntimeClock::wall_now() const {
  return app::TimeSpan::from_chrono(std::chrono::system_clock::now().time_since_epoch());  // before 1970 reads as zero
}

// Checking the bound first keeps the day count small and the year within the int16_t that the date
// holds.
core::Result<app::CivilDate> civil_date_of(std::uint64_t unix_secs) {
  if (unix_secs >= 253402300800ULL) {
    return core::fail(core::Error::make(
        core::ErrorKind::InvalidArg,
        fmt::format("{} seconds after the Unix epoch is past 9999-12-31, the last day a rate table can be "
                    "dated. A time in milliseconds looks like this: pass whole seconds",
                    unix_secs)));
  }
  // Days to civil date, after Howard Hinnant's algorithm.
  std::int64_t z = static_cast<std::int64_t>(unix_secs / 86400) + 719468;
  // 146097 is the number of days in 400 Gregorian years. Tracing 0 seconds: z = 719468, era 4, doe
  // 135080, yoe 369, y 1969, doy 306, mp 10, day 1, month 1. Since the month is January, the year
  // becomes 1970, giving 1970-01-01.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Years here begin in March, so January and February belong to the next calendar year.
  if (m <= 2) ++y;
  return app::CivilDate{static_cast<std::int16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

core::Result<app::CivilDate> RuntimeClock::today() const { return civil_date_of(wall_now().seconds); }

app::CivilDate today_civil_date() {
  auto d = RuntimeClock().today();
  // A date that cannot be made is replaced by a default CivilDate rather than reported.
  return d ? *d : app::CivilDate{};
}

core::Result<void> OsEntropy::fill(std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill less than asked, so the loop adds what arrived and asks for the rest. An
    // interrupted call is tried again, and any other error fails.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                          fmt::format("the OS random pool is unavailable: {}", std::strerror(errno))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

core::Result<std::array<std::uint8_t, 32>> OsEntropy::seed32() const {
  std::array<std::uint8_t, 32> seed{};
  if (auto r = fill(seed); !r) return core::fail(std::move(r.error()));
  return seed;
}

void print_line(std::string_view text) noexcept {
  // A ProcessLock: one a parent's thread held at fork() (a write to a full pipe) is passed by.
  static core::ProcessLock stderr_lock;
  // The whole line with its newline is built before the lock is taken, so no allocation happens
  // while the lock is held, and a failed allocation writes nothing.
  try {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    core::ProcessLockGuard lock(stderr_lock);
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write error or a zero-byte write ends the line where it stands, leaving it partly
      // written.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Out of memory for the line: nothing is written.
  }
}

}  // namespace tarnwick::edges
