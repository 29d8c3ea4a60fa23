// The clock the client logic reads time through.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app {

// A span of time, or a point as a span since the Unix epoch.
using core::TimeSpan;

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  std::int16_t year = 1970;
  std::uint8_t month = 1;  // 1 to 12
  std::uint8_t day = 1;    // 1 to 31
  auto operator<=>(const CivilDate&) const = default;
};

// Shared across threads; every operation may be called concurrently.
class ClockPort {
 public:
  virtual ~ClockPort() = default;
  virtual std::string debug() const = 0;
  // Monotonic time since the clock's base; never negative.
  virtual TimeSpan elapsed() const = 0;
  // Completes once `d` has passed; needs a running runtime.
  virtual boost::asio::awaitable<void> sleep(TimeSpan d) const = 0;
  // Waits until `elapsed()` reaches `at`: true once it has, false when the wait was cancelled
  // (rather than throwing). A deadline raced against an operation loses on almost every
  // call, and an exception per call would cost more than the call's own work.
  virtual boost::asio::awaitable<bool> sleep_until_unless_cancelled(TimeSpan at) const;
  // Wall-clock time since the Unix epoch, UTC.
  virtual TimeSpan wall_now() const = 0;
  // The UTC date of `wall_now`.
  virtual core::Result<CivilDate> today() const = 0;
};

}  // namespace tarnwick::app
