#include "edges/forward/watchdog.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

namespace tarnwick::edges::forward {

namespace asio = boost::asio;

// Lives on the owner's strand: the sleep, the cancellation and the flags are touched only there.
struct Watchdog::Sleeper {
  asio::cancellation_signal signal;
  std::function<void()> on_expiry;
  bool started = false;
  bool done = false;
  bool disarmed = false;
  bool fired = false;
};

namespace {

asio::awaitable<void> sleep_then_fire(std::shared_ptr<const app::ClockPort> clock, core::TimeSpan span,
                                      std::shared_ptr<Watchdog::Sleeper> s) {
  if (s->disarmed) {
    s->done = true;
    co_return;
  }
  s->started = true;
  try {
    co_await clock->sleep(span);
  } catch (...) {
    s->done = true;
    co_return;
  }
  s->done = true;
  if (s->disarmed) co_return;
  s->fired = true;
  auto callback = std::move(s->on_expiry);
  if (callback) callback();
}

}  // namespace

void Watchdog::arm(core::TimeSpan span, std::function<void()> on_expiry) {
  disarm();
  auto s = std::make_shared<Sleeper>();
  s->on_expiry = std::move(on_expiry);
  current_ = s;
  auto body = sleep_then_fire(clock_, span, s);
  // The completion keeps the signal alive until the sleeper's frame is gone.
  auto keep = [s](std::exception_ptr) {};
  asio::co_spawn(strand_, std::move(body), asio::bind_cancellation_slot(s->signal.slot(), std::move(keep)));
}

void Watchdog::disarm() {
  if (!current_) return;
  auto& s = *current_;
  if (!s.fired && !s.disarmed) {
    s.disarmed = true;
    s.on_expiry = nullptr;
    // A sleeper that has not started finds itself disarmed and returns; cancelling one that
    // never suspended would throw out of co_spawn's entry (Asio 1.81).
    if (s.started && !s.done) s.signal.emit(asio::cancellation_type::terminal);
  }
}

bool Watchdog::fired() const { return current_ && current_->fired; }

}  // namespace tarnwick::edges::forward
