// Health, the readiness wait and the keepalive loop against a scripted daemon and a clock
// that moves only when the test says so.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/session/health.hpp"
#include "app/session/keepalive.hpp"
#include "support/io_driver.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::TimeSpan;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test_support::settle;
using test_support::start;
using test_support::VirtualClock;

constexpr const char* kBooted =
    R"({"version":"1","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,"busy":true})";
constexpr const char* kNotYet =
    R"({"version":"1","bootstrapped":false,"identity_degraded":false,"identity_repaired":true})";
constexpr const char* kIdle =
    R"({"version":"1","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,"busy":false})";

core::Result<DaemonResponse> ok(const char* body) { return DaemonResponse{200, {}, body}; }
core::Result<DaemonResponse> refused() {
  return core::fail(core::Error::from_wire(core::DaemonErrorKind::Transport, "connection refused"));
}

// Answers health polls from a script; the last entry repeats. Records when each poll came.
class ScriptedDaemon final : public DaemonBackend {
 public:
  explicit ScriptedDaemon(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}
  asio::awaitable<core::Result<DaemonResponse>> send(DaemonRequest request) override {
    polls.push_back(clock_->now);
    requests.push_back(request);
    if (hang) co_await clock_->sleep(TimeSpan{3600, 0});
    auto next = script.front();
    if (script.size() > 1) script.pop_front();
    co_return next;
  }
  asio::awaitable<core::Result<StreamingResponse>> open_stream(DaemonRequest, TimeSpan) override {
    co_return core::fail(core::Error::make(ErrorKind::Unexpected, "no streams here"));
  }
  std::deque<core::Result<DaemonResponse>> script{ok(kBooted)};
  std::vector<nanoseconds> polls;
  std::vector<DaemonRequest> requests;
  bool hang = false;

 private:
  std::shared_ptr<VirtualClock> clock_;
};

struct Daemon {
  explicit Daemon(VirtualClock::Mode mode = VirtualClock::Mode::Instant)
      : clock(std::make_shared<VirtualClock>(mode)), backend(std::make_shared<ScriptedDaemon>(clock)) {}

  Session session() const {
    auto transport = std::make_shared<SessionTransport>("agent-token", TimeSpan{60, 0}, backend, nullptr, clock);
    return Session("http://vm", transport, std::make_shared<UploadIdentityCell>(), 9000, 1);
  }
  core::Result<Health> ready(TimeSpan timeout) {
    auto out = start(io, wait_until_ready(session(), timeout));
    settle(io);
    return std::move(**out);
  }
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

  asio::io_context io;
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<ScriptedDaemon> backend;
};

std::vector<nanoseconds> at(std::initializer_list<double> secs) {
  std::vector<nanoseconds> out;
  for (double s : secs) out.push_back(nanoseconds(static_cast<std::int64_t>(s * 1e9)));
  return out;
}

TEST(Health, ReadsWithoutBearerAndNamesAnUnreadableBody) {
  Daemon d;
  d.backend->script = {ok(kBooted)};
  auto h = test_support::run_now(d.io, session_health(d.session()));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->busy);
  const auto& req = d.backend->requests.at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/health");
  for (const auto& [name, value] : req.headers) EXPECT_NE(name, "Authorization");

  d.backend->script = {ok(R"({"version":"1","identity_degraded":false,"identity_repaired":true})")};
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

TEST(ReadinessWait, PollsAtOnceThenEveryTwoSecondsToTheDeadline) {
  {
    Daemon d;
    ASSERT_TRUE(d.ready(TimeSpan{120, 0}));
    EXPECT_EQ(d.backend->polls.size(), 1u);
    EXPECT_TRUE(d.clock->sleeps.empty());
  }
  {
    Daemon d;
    d.backend->script = {ok(kNotYet)};
    auto r = d.ready(TimeSpan{0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_FALSE(r.error().wire_kind());
    EXPECT_EQ(r.error().message(), "the daemon was not bootstrapped within 0s");
    EXPECT_EQ(d.backend->polls.size(), 1u);
  }
  {
    Daemon d;
    d.backend->script = {ok(kNotYet)};
    auto r = d.ready(TimeSpan{2, 500'000'000});
    EXPECT_EQ(r.error().message(), "the daemon was not bootstrapped within 2s");
    EXPECT_EQ(d.backend->polls, at({0, 2, 2.5}));
  }
  {
    Daemon d;
    d.backend->script = {refused(), refused(), ok(kBooted)};
    ASSERT_TRUE(d.ready(TimeSpan{120, 0}));
    EXPECT_EQ(d.backend->polls, at({0, 2, 4}));
  }
  {
    // A not-bootstrapped answer does not clear the remembered refusal.
    Daemon d;
    d.backend->script = {refused(), ok(kNotYet)};
    auto r = d.ready(TimeSpan{5, 0});
    EXPECT_EQ(r.error().message(), "the daemon was not bootstrapped within 5s (last error: connection refused)");
    EXPECT_EQ(d.backend->polls, at({0, 2, 4, 5}));
    EXPECT_EQ(d.clock->sleeps.back(), seconds(1));
  }
  {
    Daemon d;
    d.backend->script = {ok(kNotYet), core::Result<DaemonResponse>(DaemonResponse{401, {}, "no"}), ok(kBooted)};
    auto r = d.ready(TimeSpan{120, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Credentials);
    EXPECT_EQ(d.backend->polls.size(), 2u);
  }
  {
    Daemon d;
    d.backend->script = {ok(R"({"version":"1"})")};
    auto r = d.ready(TimeSpan{120, 0});
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(d.backend->polls.size(), 1u);
  }
}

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
    EXPECT_EQ(r.error().message().rfind(row.text, 0), 0u) << r.error().message();
  }
  KeepAwakeOptions half;
  half.interval = TimeSpan{30, 1};
  EXPECT_FALSE(validate_keepalive(half));
  EXPECT_EQ(KeepAwakeOptions::for_window({60, 0}).interval, (TimeSpan{20, 0}));
  EXPECT_EQ(KeepAwakeOptions::for_window({300, 0}).interval, (TimeSpan{20, 0}));
  EXPECT_EQ(KeepAwakeOptions::for_window({45, 0}).interval, (TimeSpan{15, 0}));
}

struct Loop {
  Loop() : d(VirtualClock::Mode::Advance) {}
  std::shared_ptr<KeepAwake> start(KeepAwakeOptions o, RunningProbe probe = {}) {
    auto h = KeepAwake::start(d.session(), std::move(o), std::move(probe), d.spawner());
    EXPECT_TRUE(h);
    return *h;
  }
  core::Result<KeepAwakeReport> stop(const std::shared_ptr<KeepAwake>& h) {
    auto out = test_support::start(d.io, h->stop());
    settle(d.io);
    return std::move(**out);
  }
  core::Result<KeepAwakeReport> outcome(const std::shared_ptr<KeepAwake>& h) {
    auto out = test_support::start(d.io, h->wait(std::nullopt));
    settle(d.io);
    return std::move(***out);
  }
  Daemon d;
};

TEST(Keepalive, EndsIdleElapsedOrOnErrors) {
  {
    Loop l;
    l.d.backend->script = {ok(kIdle)};
    KeepAwakeOptions o;
    o.while_busy = true;
    auto h = l.start(o);
    l.d.run_for(seconds(1));
    EXPECT_FALSE(h->running());
    auto r = l.outcome(h);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (KeepAwakeReport{KeepAwakeEnd::Idle, 1, false, TimeSpan{}}));
  }
  {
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
    EXPECT_EQ(l.d.backend->polls, at({0, 20}));
  }
  {
    // Three refusals a second apart are waited out; a fourth in a row ends it.
    Loop l;
    l.d.backend->script = {refused(), refused(), refused(), ok(kBooted), refused(), refused(), refused(), refused()};
    auto h = l.start(KeepAwakeOptions{});
    l.d.run_for(seconds(60));
    auto r = l.outcome(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Retryable);
    EXPECT_EQ(r.error().message(), "connection refused");
    EXPECT_EQ(r.error().wire_kind(), core::DaemonErrorKind::Transport);  // the poll's error, whole
    EXPECT_EQ(l.d.backend->polls, at({0, 1, 2, 3, 23, 24, 25, 26}));
    // Later waits and stops answer the same failure, wire kind included.
    auto again = l.stop(h);
    EXPECT_EQ(again.error().message(), "connection refused");
    EXPECT_EQ(again.error().wire_kind(), core::DaemonErrorKind::Transport);
  }
  {
    Loop l;
    l.d.backend->script = {refused()};
    KeepAwakeOptions o;
    o.tolerated_errors = 0;
    auto h = l.start(o);
    l.d.run_for(seconds(1));
    EXPECT_EQ(l.outcome(h).error().kind(), ErrorKind::Retryable);
    EXPECT_EQ(l.d.backend->polls.size(), 1u);
  }
  {
    Loop l;
    l.d.backend->script = {core::Result<DaemonResponse>(DaemonResponse{401, {}, ""})};
    auto h = l.start(KeepAwakeOptions{});
    l.d.run_for(seconds(1));
    EXPECT_EQ(l.outcome(h).error().kind(), ErrorKind::Credentials);
  }
}

TEST(Keepalive, StopsWaitsProbesAndDrops) {
  {
    // A stop while the first poll is in flight: Stopped, nothing counted.
    Loop l;
    l.d.backend->hang = true;
    auto h = l.start(KeepAwakeOptions{});
    settle(l.d.io);
    auto first = l.stop(h);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (KeepAwakeReport{KeepAwakeEnd::Stopped, 0, std::nullopt, TimeSpan{}}));
    EXPECT_EQ(*l.stop(h), *first);
    EXPECT_EQ(*l.outcome(h), *first);
  }
  {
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
  {
    Loop l;
    bool running = true;
    auto h = l.start(KeepAwakeOptions{}, [&running] { return running; });
    l.d.run_for(seconds(1));
    running = false;
    l.d.run_for(seconds(20));
    auto r = l.outcome(h);
    EXPECT_EQ(r->end, KeepAwakeEnd::NotRunning);
    EXPECT_EQ(l.d.backend->polls.size(), 1u);  // no poll once the VM stopped running
  }
  {
    Loop l;
    auto h = l.start(KeepAwakeOptions{});
    l.d.run_for(seconds(1));
    std::weak_ptr<KeepAwake> weak = h;
    h.reset();  // dropping the handle is a stop
    l.d.run_for(seconds(60));
    EXPECT_EQ(l.d.backend->polls.size(), 1u);
  }
}

}  // namespace
}  // namespace tarnwick::app
