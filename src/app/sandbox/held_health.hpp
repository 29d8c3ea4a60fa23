// The health read and the readiness wait of a Python session, under the holder's rule: a
// sandbox-held session keeps the sandbox lock for the read, or for the whole wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/held_session.hpp"
#include "app/session/health_report.hpp"
#include "core/error.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app {

boost::asio::awaitable<core::Result<HealthReport>> health_locked(SessionHolder holder);
// Every pause of the wait is taken with the lock held, so no lifecycle step slips between polls.
boost::asio::awaitable<core::Result<HealthReport>> wait_until_ready_locked(SessionHolder holder,
                                                                           core::TimeSpan timeout);

}  // namespace tarnwick::app
