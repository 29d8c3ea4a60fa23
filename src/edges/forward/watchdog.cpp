#include "edges/forward/watchdog.hpp"

#include <exception>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace tarnwick::edges::forward {

namespace asio = boost::asio;

// One sleeping coroutine, until `until` on the clock.
struct Watchdog::Sleeper {
  asio::cancellation_signal signal;
  core::TimeSpan until;
  bool started = false;
  bool done = false;
};

// Shared by the watchdog and its sleeper; touched on the owner's strand only.
struct Watchdog::State {
  std::function<void()> on_expiry;
  core::TimeSpan deadline;
  bool armed = false;
  bool fired = false;
  std::shared_ptr<Sleeper> sleeper;  // the one whose wake-up counts; none between sleeps
};

namespace {

// Sleeps until the deadline; one that moved later meanwhile is slept on to. Ends once the
// deadline fired, when it finds the watchdog disarmed (the next arm starts a new sleep), when
// another sleeper took over, or when cancelled.
asio::awaitable<void> watch(std::shared_ptr<const app::ClockPort> clock, std::shared_ptr<Watchdog::State> state,
                            std::shared_ptr<Watchdog::Sleeper> me) {
  if (state->sleeper != me) {
    me->done = true;
    co_return;
  }
  me->started = true;
  for (;;) {
    bool reached = co_await clock->sleep_until_unless_cancelled(me->until);
    if (!reached || state->sleeper != me || !state->armed) break;
    if (state->deadline <= me->until) {
      state->armed = false;
      state->fired = true;
      auto callback = std::move(state->on_expiry);
      state->on_expiry = nullptr;
      state->sleeper.reset();
      me->done = true;
      if (callback) callback();
      co_return;
    }
    me->until = state->deadline;
  }
  me->done = true;
  if (state->sleeper == me) state->sleeper.reset();
}

// Stops a sleeper that is not the current one any more.
void cancel(const std::shared_ptr<Watchdog::Sleeper>& s) {
  // One that has not started finds itself replaced and returns; cancelling one that never
  // suspended would throw out of co_spawn's entry (Asio 1.81).
  if (s->started && !s->done) s->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace

Watchdog::Watchdog(asio::any_io_executor strand, std::shared_ptr<const app::ClockPort> clock)
    : strand_(std::move(strand)), clock_(std::move(clock)), state_(std::make_shared<State>()) {}

Watchdog::~Watchdog() {
  disarm();
  if (auto s = std::move(state_->sleeper)) cancel(s);
}

void Watchdog::arm(core::TimeSpan span, std::function<void()> on_expiry) {
  auto& st = *state_;
  constexpr core::TimeSpan kNever{std::numeric_limits<std::uint64_t>::max(), 0};
  st.deadline = core::checked_add(clock_->elapsed(), span).value_or(kNever);
  st.on_expiry = std::move(on_expiry);
  st.armed = true;
  st.fired = false;
  // The sleep in progress ends first and sleeps on to the new deadline.
  if (st.sleeper && !st.sleeper->done && st.sleeper->until <= st.deadline) return;
  if (auto old = std::move(st.sleeper)) cancel(old);
  auto s = std::make_shared<Sleeper>();
  s->until = st.deadline;
  st.sleeper = s;
  auto body = watch(clock_, state_, s);
  // The completion keeps the signal alive until the sleeper's frame is gone.
  auto keep = [s](std::exception_ptr) {};
  asio::co_spawn(strand_, std::move(body), asio::bind_cancellation_slot(s->signal.slot(), std::move(keep)));
}

void Watchdog::disarm() {
  state_->armed = false;
  state_->on_expiry = nullptr;
}

bool Watchdog::fired() const { return state_->fired; }

}  // namespace tarnwick::edges::forward
