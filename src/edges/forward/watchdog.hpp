// A deadline on a clock port for operations that have none of their own: when it passes, a
// callback runs on the owner's strand (typically cancelling a socket's pending operation,
// which then completes with operation_aborted), unless the watchdog was disarmed first.
//
// Arming and disarming touch no timer: one sleep at a time runs on the owner's strand, and
// when it ends before a deadline that moved later it sleeps on to that deadline. A keep-alive
// connection that re-arms for every request thus wakes about once per span, not per request.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/ports/clock.hpp"

namespace tarnwick::edges::forward {

class Watchdog {
 public:
  // `strand` is the executor the owner runs on; arm and disarm are called there only.
  Watchdog(boost::asio::any_io_executor strand, std::shared_ptr<const app::ClockPort> clock);
  // Ends the sleep in progress.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs `on_expiry` once `span` has passed; re-arming replaces the previous deadline.
  void arm(core::TimeSpan span, std::function<void()> on_expiry);
  // The pending deadline, if any, will not fire; whether the last one fired stays readable.
  void disarm();
  // Whether the last armed deadline passed (and its callback ran).
  bool fired() const;

  struct Sleeper;
  struct State;

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<const app::ClockPort> clock_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::edges::forward
