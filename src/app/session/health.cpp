/*
 * Asks the daemon's GET /v1/health route without a bearer credential, then returns either the raw
 * Health record or the flattened HealthReport. wait_until_ready repeats that single request on the
 * session's clock until an answer says bootstrapped, a non-retryable failure arrives, or the
 * deadline from deadline_after passes. time_left trims the last sleep so it does not run past that
 * deadline.
 */
#include "app/session/health.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/session/road.hpp"
#include "app/sandbox/launch_request.hpp"

namespace tarnwick::app {
namespace {

// Pause between readiness polls: two seconds and zero nanoseconds.
constexpr core::TimeSpan kReadyPause{2, 0};
// 30 × 365 days in seconds, used as the horizon when now plus the timeout does not fit.
constexpr core::TimeSpan kThirtyYears{946'080'000, 0};

}  // namespace

core::TimeSpan deadline_after(core::TimeSpan now, core::TimeSpan d) noexcept {
  const auto sum = duration_checked_add(now, d);
  // A sum at the very top of the range is taken as an overflow, and the deadline becomes 30 years
  // past now instead.
  if (sum.seconds == std::numeric_limits<std::uint64_t>::max() && sum.nanos == 999'999'999) {
    return duration_checked_add(now, kThirtyYears);
  }
  return sum;
}

core::TimeSpan time_left(core::TimeSpan now, core::TimeSpan deadline) noexcept {
  // An equal or passed deadline gives a zero span, so the chrono subtraction below only runs with
  // deadline > now and never goes negative.
  if (now >= deadline) return {};
  return core::TimeSpan::from_chrono(deadline.to_chrono() - now.to_chrono());
}

boost::asio::awaitable<core::Result<Health>> daemon_health(std::shared_ptr<SessionTransport> transport) {
  DaemonRequest request("GET", "/v1/health");
  // The intent header says "none", so the request goes out with no credential.
  request.headers.emplace_back(std::string(kTokenIntentHeader), "none");
  co_return co_await daemon_json<Health>(std::move(transport), std::move(request));
}

boost::asio::awaitable<core::Result<Health>> session_health(Session session) {
  co_return co_await daemon_health(session.transport());
}

boost::asio::awaitable<core::Result<HealthReport>> health_report(Session session) {
  auto answer = co_await session_health(std::move(session));
  co_return map_health_result(std::move(answer));
}

boost::asio::awaitable<core::Result<HealthReport>> ready_report(Session session, core::TimeSpan timeout) {
  auto answer = co_await wait_until_ready(std::move(session), timeout);
  co_return map_health_result(std::move(answer));
}

boost::asio::awaitable<core::Result<Health>> wait_until_ready(Session session, core::TimeSpan timeout) {
  const auto clock = session.clock();
  // The deadline is fixed once, before the first poll, from the clock's elapsed reading.
  const core::TimeSpan deadline = deadline_after(clock->elapsed(), timeout);
  std::optional<core::Error> last;
  for (;;) {
    auto health = co_await daemon_health(session.transport());
    if (health) {
      if (health->bootstrapped) co_return std::move(*health);
    } else if (health.error().kind() == core::ErrorKind::Retryable) {
      last = std::move(health.error());
    } else {
      co_return core::fail(std::move(health.error()));
    }
    const auto now = clock->elapsed();
    // The deadline is checked only after a poll, so a zero timeout still sends exactly one
    // request.
    if (now >= deadline) {
      std::string suffix = last ? fmt::format(" (last error: {})", last->message()) : std::string();
      co_return core::fail(core::Error::make(
          core::ErrorKind::Timeout,
          fmt::format("the daemon was not bootstrapped within {}s{}", timeout.seconds, suffix)));
    }
    // Example: with 3.5 s left it sleeps 2 s, then with 1.5 s left it sleeps 1.5 s, then it polls
    // once more before the timeout.
    co_await clock->sleep(std::min(kReadyPause, time_left(now, deadline)));
  }
}

}  // namespace tarnwick::app
