/*
 * Runs and tracks a background loop that polls the daemon's health so the VM keeps counting as
 * active. KeepAwake::start validates the options and builds a stop signal, a done watch and a
 * shared Outcome slot. It hands all three to run_keepalive through the caller's spawner and
 * returns a handle holding the same objects. The loop writes its result into the slot under the
 * slot's process lock, and only then raises the done flag. The handle's outcome, wait, stop and
 * finished_outcome read the slot only after seeing that flag. request_stop moves the stop signal
 * out of the handle, so later calls and the destructor find it empty.
 */
#include "app/session/keepalive.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/session/health.hpp"
#include "core/async/race.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::TimeSpan;

// Pause after a tolerated retryable failure, used in place of the regular interval.
constexpr TimeSpan kRetryPause{1, 0};

std::string seconds_text(TimeSpan d) { return core::float_plain(d.as_seconds()); }

core::Result<void> refuse(std::string message) { return core::fail(core::Error::invalid_arg(std::move(message))); }

asio::awaitable<void> wait_stop(core::StopSignal stop) { co_await stop.async_wait(asio::use_awaitable); }

// True when the pause ran out, false when the stop came first (or both were ready).
asio::awaitable<bool> pause_unless_stopped(std::shared_ptr<ClockPort> clock, TimeSpan d, core::StopSignal stop) {
  // A stop that has already fired answers false at once, without starting a sleep.
  if (stop.triggered()) co_return false;
  auto sleep = [](std::shared_ptr<ClockPort> c, TimeSpan span) -> asio::awaitable<bool> {
    co_await c->sleep(span);
    co_return true;
  };
  auto slept = sleep(std::move(clock), d);
  auto stopped = wait_stop(stop);
  auto finished = co_await core::race_timer<bool>(std::move(slept), std::move(stopped));
  // Checking the stop again after the race makes a stop that fired alongside the sleep count as a
  // stop.
  co_return finished.has_value() && !stop.triggered();
}

using PollResult = core::Result<Health>;

asio::awaitable<void> run_keepalive(Session session, KeepAwakeOptions options, RunningProbe still_running,
                                    core::StopSignal stop, core::Watch<bool> done,
                                    std::shared_ptr<KeepAwake::Outcome> slot) {
  std::variant<KeepAwakeReport, core::Error> result;
  const auto clock = session.clock();
  const TimeSpan start = clock->elapsed();
  KeepAwakeReport report;
  // time_left(start, now) is now minus start, and zero if the clock ever read below start.
  auto since_start = [&] { return time_left(start, clock->elapsed()); };
  auto finish = [&](KeepAwakeEnd end) {
    report.end = end;
    report.elapsed = since_start();
    result = report;
  };

  // The loop validates again, so a task spawned with bad options records the InvalidArg instead of
  // polling.
  if (auto ok = validate_keepalive(options); !ok) {
    result = std::move(ok.error());
  } else {
    // Counts consecutive retryable failures; each successful poll resets it to zero.
    std::uint32_t failures = 0;
    for (;;) {
      if (still_running && !still_running()) {
        // The stop is looked at first even when the VM has gone.
        finish(stop.triggered() ? KeepAwakeEnd::Stopped : KeepAwakeEnd::NotRunning);
        break;
      }
      if (stop.triggered()) {
        finish(KeepAwakeEnd::Stopped);
        break;
      }
      auto poll = daemon_health(session.transport());
      auto stopped = wait_stop(stop);
      // The poll races the stop, so a hanging request cannot hold a stop back. A stop that wins,
      // or fires during the poll, ends the loop as Stopped without looking at the answer.
      auto answered = co_await core::race_timer<PollResult>(std::move(poll), std::move(stopped));
      if (!answered || stop.triggered()) {
        finish(KeepAwakeEnd::Stopped);
        break;
      }
      TimeSpan pause = options.interval;
      if (*answered) {
        ++report.polls;
        failures = 0;
        report.last_busy = (*answered)->busy;
        // With while_busy, the first idle answer ends the loop as Idle, after it has been counted
        // in polls and last_busy.
        if (options.while_busy && !(*answered)->busy) {
          finish(KeepAwakeEnd::Idle);
          break;
        }
      } else if ((*answered).error().kind() == core::ErrorKind::Retryable && failures < options.tolerated_errors) {
        ++failures;
        pause = kRetryPause;
      } else {
        result = std::move((*answered).error());
        break;
      }
      if (options.max_duration) {
        const TimeSpan ran = since_start();
        if (ran >= *options.max_duration) {
          finish(KeepAwakeEnd::Elapsed);
          break;
        }
        // Example: max_duration 50 s, interval 20 s, 45 s run so far: the pause shrinks to 5 s,
        // and the check after it ends the loop as Elapsed.
        pause = std::min(pause, time_left(ran, *options.max_duration));
      }
      if (!co_await pause_unless_stopped(clock, pause, stop)) {
        finish(KeepAwakeEnd::Stopped);
        break;
      }
      // Checked again after the pause, so reaching the limit ends the loop instead of sending one
      // more poll.
      if (options.max_duration && since_start() >= *options.max_duration) {
        finish(KeepAwakeEnd::Elapsed);
        break;
      }
    }
  }
  {
    core::ProcessLockGuard lock(slot->mutex);  // the loop records only in its own process
    if (lock) slot->value = std::move(result);
  }
  // The flag goes up only after the slot holds its value, which recorded_outcome relies on.
  done.set(true);
}

}  // namespace

KeepAwakeOptions KeepAwakeOptions::for_window(TimeSpan idle_window) {
  KeepAwakeOptions o;
  o.idle_window = idle_window;
  // A third of the window in whole nanoseconds, capped at 20 s: a 45 s window gives 15 s, a 90 s
  // window gives 20 s.
  const auto third = std::chrono::nanoseconds(idle_window.to_chrono().count() / 3);
  o.interval = std::min(TimeSpan::from_chrono(third), TimeSpan{20, 0});
  return o;
}

core::Result<void> validate_keepalive(const KeepAwakeOptions& o) {
  // Only whole seconds are compared, so 59.9 s is refused and 60.5 s passes.
  if (o.idle_window.seconds < 60) {
    return refuse(fmt::format("idle window {}s is below the platform minimum of {}s (IdlePolicy.maxIdleDurationSeconds)",
                              seconds_text(o.idle_window), 60));
  }
  if (o.interval < TimeSpan{1, 0}) {
    return refuse(fmt::format("keepalive interval {}s is below 1s", seconds_text(o.interval)));
  }
  // The doubling is done in chrono nanoseconds; with the 60 s minimum window this allows intervals
  // up to 30 s.
  if (o.interval.to_chrono() * 2 > o.idle_window.to_chrono()) {
    return refuse(fmt::format(
        "keepalive interval {}s exceeds half the {}s idle window, so one missed poll could let the VM suspend; pass a "
        "shorter interval or the VM's actual window",
        seconds_text(o.interval), seconds_text(o.idle_window)));
  }
  // Only an exactly zero span is refused here.
  if (o.max_duration && *o.max_duration == TimeSpan{}) return refuse("keepalive max duration must be positive");
  return {};
}

std::string_view keep_awake_end_name(KeepAwakeEnd end) noexcept {
  switch (end) {
    case KeepAwakeEnd::Stopped: return "stopped";
    case KeepAwakeEnd::Idle: return "idle";
    case KeepAwakeEnd::Elapsed: return "elapsed";
    case KeepAwakeEnd::NotRunning: return "not-running";
  }
  // Reached only for a value outside the four enumerators, which then reads as "stopped".
  return "stopped";
}

core::Result<std::shared_ptr<KeepAwake>> KeepAwake::start(const Session& session, KeepAwakeOptions options,
                                                          RunningProbe still_running, const TaskSpawner& spawn) {
  if (auto ok = validate_keepalive(options); !ok) return core::fail(std::move(ok.error()));
  core::StopSignal stop;
  core::Watch<bool> done(false);
  auto slot = std::make_shared<Outcome>();
  // Built with new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<KeepAwake> handle(new KeepAwake(session.clock(), stop, done, slot));
  // The task holds its own shared_ptr to the slot, so it can still record the outcome after the
  // handle is gone.
  spawn(run_keepalive(session, std::move(options), std::move(still_running), stop, done, slot));
  return handle;
}

KeepAwake::~KeepAwake() { request_stop(); }

void KeepAwake::request_stop() {
  std::optional<core::StopSignal> sender;
  {
    std::lock_guard lock(sender_mutex_);
    // The swap under the lock leaves sender_ empty, so only the first call triggers; the trigger
    // itself runs outside the lock.
    sender.swap(sender_);
  }
  if (sender) sender->trigger();
}

core::Result<KeepAwakeReport> KeepAwake::recorded_outcome() const {
  // A thread of the parent may have held the lock at fork() (a child): with the done flag up it
  // was only reading, since the outcome is recorded before the flag is raised.
  core::ProcessLockGuard lock(outcome_->mutex);
  if (!outcome_->value) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        "the task records its outcome before signalling done"));
  }
  if (const auto* report = std::get_if<KeepAwakeReport>(&*outcome_->value)) return *report;
  // A copy, wire kind and source included, so every later stop or wait raises it again.
  return core::fail(std::get<core::Error>(*outcome_->value));
}

asio::awaitable<core::Result<KeepAwakeReport>> KeepAwake::outcome() {
  auto done = done_;
  co_await done.wait_until([](bool d) { return d; });
  co_return recorded_outcome();
}

std::optional<core::Result<KeepAwakeReport>> KeepAwake::finished_outcome() const {
  // The done flag is read first; the slot is read only once the flag is up.
  if (!done_.get()) return std::nullopt;
  return recorded_outcome();
}

asio::awaitable<core::Result<KeepAwakeReport>> KeepAwake::stop() {
  request_stop();
  co_return co_await outcome();
}

asio::awaitable<std::optional<core::Result<KeepAwakeReport>>> KeepAwake::wait(std::optional<TimeSpan> timeout) {
  if (!timeout) co_return co_await outcome();
  const auto clock = clock_;
  const TimeSpan deadline = deadline_after(clock->elapsed(), *timeout);
  auto done = done_;
  for (;;) {
    // The version read together with the flag is handed to async_changed, tying the wait to
    // changes after this snapshot.
    const auto [finished, version] = done.snapshot();
    if (finished) co_return co_await outcome();
    const TimeSpan now = clock->elapsed();
    if (now >= deadline) co_return std::nullopt;
    auto changed = [](core::Watch<bool> w, std::uint64_t seen) -> asio::awaitable<bool> {
      co_await w.async_changed(seen, asio::use_awaitable);
      co_return true;
    };
    auto change = changed(done, version);
    auto sleep = clock->sleep(time_left(now, deadline));
    // Whichever branch finishes, the loop reads the flag and the clock again, so a wakeup without
    // the flag set waits only for the remaining time.
    std::ignore = co_await core::race_timer<bool>(std::move(change), std::move(sleep));
  }
}

}  // namespace tarnwick::app
