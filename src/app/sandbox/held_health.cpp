/*
 * Runs the health read or the readiness wait on the holder's live session, holding the LiveSession
 * so that a sandbox holder's lock spans the call. Both answers go through map_health_result to
 * become a HealthReport.
 */
#include "app/sandbox/held_health.hpp"

#include "app/session/health.hpp"

namespace tarnwick::app {

boost::asio::awaitable<core::Result<HealthReport>> health_locked(SessionHolder holder) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  auto answer = co_await session_health(live->session);
  co_return map_health_result(std::move(answer));
}

boost::asio::awaitable<core::Result<HealthReport>> wait_until_ready_locked(SessionHolder holder,
                                                                           core::TimeSpan timeout) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  // The whole timeout can pass with the lock held, so other operations on the same sandbox queue
  // behind a slow readiness wait.
  auto answer = co_await wait_until_ready(live->session, timeout);
  co_return map_health_result(std::move(answer));
}

}  // namespace tarnwick::app
