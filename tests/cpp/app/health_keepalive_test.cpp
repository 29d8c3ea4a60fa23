// Health, the readiness wait and the keepalive loop against a scripted daemon and a clock
// that moves only when the test says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/session/health.hpp"
#include "app/session/keepalive.hpp"
#include "support/scripted_daemon.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::TimeSpan;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test_support::settle;
using test_support::VirtualClock;

// The Daemon rig's default answer: bootstrapped and busy. kNotYet leaves out busy entirely, and
// kIdle reports busy false, which is what ends a while_busy keepalive loop.
constexpr const char* kBooted =
    R"({"version":"1","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,"busy":true})";
constexpr const char* kNotYet =
    R"({"version":"1","bootstrapped":false,"identity_degraded":false,"identity_repaired":true})";
constexpr const char* kIdle =
    R"({"version":"1","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,"busy":false})";

// A 200 response with no headers carrying the given body; refused() instead yields a Transport
// wire error whose message "connection refused" the tests later expect to see passed through
// unchanged.
core::Result<DaemonResponse> ok(const char* body) { return DaemonResponse{200, {}, body}; }
core::Result<DaemonResponse> refused() {
  return core::fail(core::Error::from_wire(core::DaemonErrorKind::Transport, "connection refused"));
}

// A daemon whose health polls answer booted and busy until a test scripts them otherwise.
struct Daemon : test_support::DaemonRig {
  // Instant mode serves the readiness tests, where one run() call drives the whole wait; the
  // keepalive Loop uses Advance mode and moves time only through run_for. The tests rely on the
  // last scripted answer repeating once the list runs out, e.g. one kNotYet answering three polls.
  explicit Daemon(VirtualClock::Mode mode = VirtualClock::Mode::Instant) : DaemonRig(mode) {
    daemon->answers = {ok(kBooted)};
  }

  core::Result<Health> ready(TimeSpan timeout) { return run(wait_until_ready(session(), timeout)); }
  // Each task is co_spawned detached on the rig's io_context, so the keepalive loop makes progress
  // only while the test settles io.
  TaskSpawner spawner() {
    return [this](asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); };
  }
  // Advances virtual time in steps, settling after each.
  void run_for(nanoseconds total, nanoseconds step = milliseconds(500)) {
    settle(io);
    for (nanoseconds t{0}; t < total; t += step) {
      clock->advance(step);
      settle(io);
    }
  }
};

// Converts seconds to whole nanoseconds, truncating, so 2.5 becomes 2500000000ns, for comparing
// against the daemon's recorded request times.
std::vector<nanoseconds> at(std::initializer_list<double> secs) {
  std::vector<nanoseconds> out;
  for (double s : secs) out.push_back(nanoseconds(static_cast<std::int64_t>(s * 1e9)));
  return out;
}

// The health read must go out as GET /v1/health with no Authorization header; every header of the
// first request is checked.
TEST(Health, ReadsWithoutBearer) {
  Daemon d;
  d.daemon->answers = {ok(kBooted)};
  auto h = test_support::run_now(d.io, session_health(d.session()));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->busy);
  const auto& req = d.daemon->sent.at(0).request;
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/health");
  for (const auto& [name, value] : req.headers) EXPECT_NE(name, "Authorization");
}

// A body without bootstrapped is a Protocol error carrying the ProtocolError wire kind. The
// rfind(..., 0) == 0 form is a prefix check: the message opens with the request line and the
// reader's reason and closes with the schema hint.
TEST(Health, NamesAnUnreadableBody) {
  Daemon d;
  d.daemon->answers = {ok(R"({"version":"1","identity_degraded":false,"identity_repaired":true})")};
  auto bad = test_support::run_now(d.io, session_health(d.session()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(bad.error().wire_kind(), core::DaemonErrorKind::ProtocolError);
  EXPECT_EQ(bad.error().message().rfind("GET /v1/health answered a body this client cannot read: missing field "
                                        "`bootstrapped`",
                                        0),
            0u);
  EXPECT_TRUE(bad.error().message().ends_with("; check /v1/schema for the daemon's protocol version"));
}

// A booted answer at the first poll ends the wait after one request and no sleep.
TEST(ReadinessWait, ABootedDaemonIsReadyAtTheFirstPoll) {
  Daemon d;
  ASSERT_TRUE(d.ready(TimeSpan{120, 0}));
  EXPECT_EQ(d.daemon->sent.size(), 1u);
  EXPECT_TRUE(d.clock->sleeps.empty());
}

// Even a zero timeout polls once. The timeout error has no wire kind, and its message shows the
// timeout as 0s.
TEST(ReadinessWait, AZeroTimeoutPollsOnce) {
  Daemon d;
  d.daemon->answers = {ok(kNotYet)};
  auto r = d.ready(TimeSpan{0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_FALSE(r.error().wire_kind());
  EXPECT_EQ(r.error().message(), "the daemon was not bootstrapped within 0s");
  EXPECT_EQ(d.daemon->sent.size(), 1u);
}

// With a 2.5s deadline the polls fall at 0 and 2; the next one at 4 would pass the deadline, so
// one last poll lands exactly at 2.5. The message shows the deadline in whole seconds, 2s.
TEST(ReadinessWait, PollsAtOnceThenEveryTwoSecondsToTheDeadline) {
  Daemon d;
  d.daemon->answers = {ok(kNotYet)};
  auto r = d.ready(TimeSpan{2, 500'000'000});
  EXPECT_EQ(r.error().message(), "the daemon was not bootstrapped within 2s");
  EXPECT_EQ(d.daemon->times(), at({0, 2, 2.5}));
}

// Refusals are retried on the two-second cadence, and the booted answer at 4s ends the wait
// successfully.
TEST(ReadinessWait, RefusalsAreWaitedOut) {
  Daemon d;
  d.daemon->answers = {refused(), refused(), ok(kBooted)};
  ASSERT_TRUE(d.ready(TimeSpan{120, 0}));
  EXPECT_EQ(d.daemon->times(), at({0, 2, 4}));
}

// The refusal at 0 stays the remembered last error, although the readable not-yet answers at 2, 4
// and 5 follow it. The final sleep is cut to 1s, from 4 to the 5s deadline.
TEST(ReadinessWait, ANotBootstrappedAnswerDoesNotClearTheRememberedRefusal) {
  Daemon d;
  d.daemon->answers = {refused(), ok(kNotYet)};
  auto r = d.ready(TimeSpan{5, 0});
  EXPECT_EQ(r.error().message(), "the daemon was not bootstrapped within 5s (last error: connection refused)");
  EXPECT_EQ(d.daemon->times(), at({0, 2, 4, 5}));
  EXPECT_EQ(d.clock->sleeps.back(), seconds(1));
}

// A 401 ends the wait at once as a Credentials error after two requests, so the booted answer
// scripted third is never fetched.
TEST(ReadinessWait, ACredentialRefusalEndsTheWait) {
  Daemon d;
  d.daemon->answers = {ok(kNotYet), core::Result<DaemonResponse>(DaemonResponse{401, {}, "no"}), ok(kBooted)};
  auto r = d.ready(TimeSpan{120, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Credentials);
  EXPECT_EQ(d.daemon->sent.size(), 2u);
}

// A body missing the required fields ends the wait on its first and only request, with no retry.
TEST(ReadinessWait, AnUnreadableAnswerEndsTheWait) {
  Daemon d;
  d.daemon->answers = {ok(R"({"version":"1"})")};
  auto r = d.ready(TimeSpan{120, 0});
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(d.daemon->sent.size(), 1u);
}

// Each row checks validation order. The idle-window minimum is checked first, even when the
// interval is also too small; then the 1s interval floor; then the half-window bound, which the
// 45/60 row shows comes before the max-duration check. An empty text means the options must pass;
// {1, 60, 0.001} shows a tiny positive max is accepted.
TEST(Keepalive, ChecksInOrderWithShortestSeconds) {
  struct Row {
    double interval, window;
    std::optional<double> max;
    const char* text;
  } rows[] = {
      {20, 59.9, {}, "idle window 59.9s is below the platform minimum of 60s (IdlePolicy.maxIdleDurationSeconds)"},
      {0.5, 59.5, {}, "idle window 59.5s is below the platform minimum of 60s (IdlePolicy.maxIdleDurationSeconds)"},
      {0.5, 60, {}, "keepalive interval 0.5s is below 1s"},
      {40, 60, {}, "keepalive interval 40s exceeds half the 60s idle window, so one missed poll could let the VM "
                   "suspend; pass a shorter interval or the VM's actual window"},
      {45, 60, 0, "keepalive interval 45s exceeds half the 60s idle window"},
      {30, 60, 0, "keepalive max duration must be positive"},
      {30, 60, {}, ""},
      {1, 60, 0.001, ""},
  };
  // Seconds are turned into a TimeSpan through truncated nanoseconds, as in at().
  auto span = [](double s) { return TimeSpan::from_chrono(nanoseconds(static_cast<std::int64_t>(s * 1e9))); };
  for (const auto& row : rows) {
    KeepAwakeOptions o;
    o.interval = span(row.interval);
    o.idle_window = span(row.window);
    if (row.max) o.max_duration = span(*row.max);
    auto r = validate_keepalive(o);
    if (*row.text == '\0') {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
    // Only the row's text as a prefix of the message is compared, so longer messages can carry
    // advice after it.
    EXPECT_EQ(r.error().message().rfind(row.text, 0), 0u) << r.error().message();
  }
  // The bound is exact to the nanosecond: 30s passes against a 60s window in the table, while 30s
  // plus 1ns fails under the default options.
  KeepAwakeOptions half;
  half.interval = TimeSpan{30, 1};
  EXPECT_FALSE(validate_keepalive(half));
}

// The interval is min(window / 3, 20s): 60s gives 20s, 300s is capped at 20s, and 45s gives 15s.
TEST(Keepalive, TheIntervalForAWindowIsAThirdOfItAtMost20s) {
  EXPECT_EQ(KeepAwakeOptions::for_window({60, 0}).interval, (TimeSpan{20, 0}));
  EXPECT_EQ(KeepAwakeOptions::for_window({300, 0}).interval, (TimeSpan{20, 0}));
  EXPECT_EQ(KeepAwakeOptions::for_window({45, 0}).interval, (TimeSpan{15, 0}));
}

// A keepalive rig on an Advance clock. start expects KeepAwake::start to succeed. stop drives
// h->stop() to completion. outcome waits with no deadline and unwraps the optional a wait answers,
// which is empty only when a deadline passes first.
struct Loop {
  Loop() : d(VirtualClock::Mode::Advance) {}
  std::shared_ptr<KeepAwake> start(KeepAwakeOptions o, RunningProbe probe = {}) {
    auto h = KeepAwake::start(d.session(), std::move(o), std::move(probe), d.spawner());
    EXPECT_TRUE(h);
    return *h;
  }
  core::Result<KeepAwakeReport> stop(const std::shared_ptr<KeepAwake>& h) {
    return test_support::run_now(d.io, h->stop());
  }
  core::Result<KeepAwakeReport> outcome(const std::shared_ptr<KeepAwake>& h) {
    return test_support::run_now(d.io, h->wait(std::nullopt)).value();
  }
  Daemon d;
};

// Under while_busy the first poll, at time zero, sees busy false and ends the loop as Idle. The
// report counts one poll with last_busy false and zero elapsed.
TEST(Keepalive, EndsWhenTheVmIsIdle) {
  Loop l;
  l.d.daemon->answers = {ok(kIdle)};
  KeepAwakeOptions o;
  o.while_busy = true;
  auto h = l.start(o);
  l.d.run_for(seconds(1));
  EXPECT_FALSE(h->running());
  auto r = l.outcome(h);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (KeepAwakeReport{KeepAwakeEnd::Idle, 1, false, TimeSpan{}}));
}

// With the default 20s interval the polls fall at 0 and 20. The next one at 40 would pass the 30s
// cap, so the loop ends as Elapsed with exactly 30s elapsed and last_busy true from kBooted.
TEST(Keepalive, EndsWhenItsMaxDurationHasElapsed) {
  Loop l;
  KeepAwakeOptions o;
  o.max_duration = TimeSpan{30, 0};
  auto h = l.start(o);
  l.d.run_for(seconds(40));
  auto r = l.outcome(h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, KeepAwakeEnd::Elapsed);
  EXPECT_EQ(r->polls, 2u);
  EXPECT_EQ(r->last_busy, true);
  EXPECT_EQ(r->elapsed, (TimeSpan{30, 0}));
  EXPECT_EQ(l.d.daemon->times(), at({0, 20}));
}

// Refusals are retried a second apart: 0, 1 and 2 fail, and 3 succeeds. The regular 20s interval
// then resumes, giving 23, and the streak counter restarts. The four refusals at 23 through 26 end
// the loop on the fourth, so three in a row are tolerated by default.
TEST(Keepalive, ThreeRefusalsASecondApartAreWaitedOutAndAFourthInARowEndsIt) {
  Loop l;
  l.d.daemon->answers = {refused(), refused(), refused(), ok(kBooted), refused(), refused(), refused(), refused()};
  auto h = l.start(KeepAwakeOptions{});
  l.d.run_for(seconds(60));
  auto r = l.outcome(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Retryable);
  EXPECT_EQ(r.error().message(), "connection refused");
  EXPECT_EQ(r.error().wire_kind(), core::DaemonErrorKind::Transport);  // the poll's error, whole
  EXPECT_EQ(l.d.daemon->times(), at({0, 1, 2, 3, 23, 24, 25, 26}));
  // Later waits and stops answer the same failure, wire kind included.
  auto again = l.stop(h);
  EXPECT_EQ(again.error().message(), "connection refused");
  EXPECT_EQ(again.error().wire_kind(), core::DaemonErrorKind::Transport);
}

// With tolerated_errors set to zero, the first refusal ends the loop after one request.
TEST(Keepalive, WithNoToleratedErrorsTheFirstRefusalEndsIt) {
  Loop l;
  l.d.daemon->answers = {refused()};
  KeepAwakeOptions o;
  o.tolerated_errors = 0;
  auto h = l.start(o);
  l.d.run_for(seconds(1));
  EXPECT_EQ(l.outcome(h).error().kind(), ErrorKind::Retryable);
  EXPECT_EQ(l.d.daemon->sent.size(), 1u);
}

// A 401 poll ends the loop with a Credentials error rather than counting against the tolerated
// errors.
TEST(Keepalive, ACredentialRefusalEndsIt) {
  Loop l;
  l.d.daemon->answers = {core::Result<DaemonResponse>(DaemonResponse{401, {}, ""})};
  auto h = l.start(KeepAwakeOptions{});
  l.d.run_for(seconds(1));
  EXPECT_EQ(l.outcome(h).error().kind(), ErrorKind::Credentials);
}

// A one-hour response delay keeps the first poll in flight after settle. Stopping it then reports
// Stopped with zero polls, no last_busy and zero elapsed, and every later stop and wait repeats
// that same report.
TEST(Keepalive, AStopWhileTheFirstPollIsInFlightIsStoppedWithNothingCounted) {
  Loop l;
  l.d.daemon->delay = TimeSpan{3600, 0};
  auto h = l.start(KeepAwakeOptions{});
  settle(l.d.io);
  auto first = l.stop(h);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (KeepAwakeReport{KeepAwakeEnd::Stopped, 0, std::nullopt, TimeSpan{}}));
  EXPECT_EQ(*l.stop(h), *first);
  EXPECT_EQ(*l.outcome(h), *first);
}

// The wait with a 1s deadline completes empty while the loop is still running. The extra 21s
// brings time to 23s, past the second poll at 20. Once the loop has ended, a zero-timeout wait
// answers the report after a single settle.
TEST(Keepalive, AWaitAnswersNothingAtItsDeadlineAndTheReportAtOnceAfterTheEnd) {
  Loop l;
  auto h = l.start(KeepAwakeOptions{});
  auto waited = test_support::start(l.d.io, h->wait(TimeSpan{1, 0}));
  l.d.run_for(seconds(2));
  ASSERT_TRUE(*waited);
  EXPECT_FALSE(**waited);  // nothing at the deadline
  EXPECT_TRUE(h->running());
  l.d.run_for(seconds(21));
  auto r = l.stop(h);
  EXPECT_EQ(r->end, KeepAwakeEnd::Stopped);
  EXPECT_EQ(r->polls, 2u);
  // After the end, a zero timeout answers the report at once.
  auto again = test_support::start(l.d.io, h->wait(TimeSpan{}));
  settle(l.d.io);
  EXPECT_EQ(***again, *r);
}

// The probe is true at the first poll at time zero. After it turns false, the loop ends as
// NotRunning by 21s without sending the poll due at 20.
TEST(Keepalive, EndsWithoutAPollOnceTheProbeSaysTheVmStopped) {
  Loop l;
  bool running = true;
  auto h = l.start(KeepAwakeOptions{}, [&running] { return running; });
  l.d.run_for(seconds(1));
  running = false;
  l.d.run_for(seconds(20));
  auto r = l.outcome(h);
  EXPECT_EQ(r->end, KeepAwakeEnd::NotRunning);
  EXPECT_EQ(l.d.daemon->sent.size(), 1u);  // no poll once the VM stopped running
}

// After the only handle is reset, the loop sends no more requests across the following 60s.
TEST(Keepalive, DroppingTheHandleIsAStop) {
  Loop l;
  auto h = l.start(KeepAwakeOptions{});
  l.d.run_for(seconds(1));
  std::weak_ptr<KeepAwake> weak = h;
  h.reset();  // dropping the handle is a stop
  l.d.run_for(seconds(60));
  EXPECT_EQ(l.d.daemon->sent.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::app
