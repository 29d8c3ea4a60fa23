#include "app/ports/clock.hpp"

namespace tarnwick::app {

boost::asio::awaitable<bool> ClockPort::sleep_unless_cancelled(TimeSpan d) const {
  try {
    co_await sleep(d);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

}  // namespace tarnwick::app
