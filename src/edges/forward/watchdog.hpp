// A deadline on a clock port for operations that have none of their own: when it passes, a
// callback runs on the owner's strand (typically cancelling a socket's pending operation,
// which then completes with operation_aborted), unless the watchdog was disarmed first.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "app/ports/clock.hpp"

namespace tarnwick::edges::forward {

class Watchdog {
 public:
  // `strand` is the executor the owner runs on; arm and disarm are called there only.
  Watchdog(boost::asio::any_io_executor strand, std::shared_ptr<const app::ClockPort> clock)
      : strand_(std::move(strand)), clock_(std::move(clock)) {}
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs `on_expiry` once `span` has passed; re-arming disarms the previous deadline.
  void arm(core::TimeSpan span, std::function<void()> on_expiry);
  // The pending deadline, if any, will not fire; whether the last one fired stays readable.
  void disarm();
  // Whether the last armed deadline passed (and its callback ran).
  bool fired() const;

  struct Sleeper;

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<const app::ClockPort> clock_;
  std::shared_ptr<Sleeper> current_;
};

}  // namespace tarnwick::edges::forward
