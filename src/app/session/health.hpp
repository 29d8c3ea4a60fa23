// Reading the daemon's health once, and waiting until it has bootstrapped.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/session/health_report.hpp"
#include "app/session/session.hpp"
#include "app/session/transport.hpp"
#include "core/error.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app {

// One GET /v1/health with no bearer credential (the daemon's liveness check). Headers are
// not looked at; an unreadable body is the Protocol error naming the route.
boost::asio::awaitable<core::Result<Health>> daemon_health(std::shared_ptr<SessionTransport> transport);
boost::asio::awaitable<core::Result<Health>> session_health(Session session);

// Polls at once, then every 2 s (the last pause cut to the deadline) until an answer says
// bootstrapped. Retryable failures are waited out and the last one named in the Timeout;
// any other failure ends the wait at once. The deadline is looked at only between polls.
boost::asio::awaitable<core::Result<Health>> wait_until_ready(Session session, core::TimeSpan timeout);

// The two as what Python shows: the health record mapped into its report.
boost::asio::awaitable<core::Result<HealthReport>> health_report(Session session);
boost::asio::awaitable<core::Result<HealthReport>> ready_report(Session session, core::TimeSpan timeout);

// Now plus `d` on the clock, or 30 years ahead when the sum does not fit.
core::TimeSpan deadline_after(core::TimeSpan now, core::TimeSpan d) noexcept;
// What is left from `now` to `deadline`; zero when it has passed.
core::TimeSpan time_left(core::TimeSpan now, core::TimeSpan deadline) noexcept;

}  // namespace tarnwick::app
