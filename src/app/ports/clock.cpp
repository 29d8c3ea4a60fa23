/*
 * Gives the default deadline wait, built on `elapsed` and `sleep`, with cancellation turned into
 * false.
 */
#include "app/ports/clock.hpp"

namespace tarnwick::app {

boost::asio::awaitable<bool> ClockPort::sleep_until_unless_cancelled(TimeSpan at) const {
  const TimeSpan now = elapsed();
  TimeSpan left;
  if (at > now) {
    // A second is borrowed when `at` has fewer nanos than `now`: 5s+100ns minus 3s+900ns gives
    // 1s+999999200ns.
    const bool borrow = at.nanos < now.nanos;
    left.seconds = at.seconds - now.seconds - (borrow ? 1 : 0);
    left.nanos = borrow ? at.nanos + 1'000'000'000u - now.nanos : at.nanos - now.nanos;
  }
  try {
    co_await sleep(left);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

}  // namespace tarnwick::app
