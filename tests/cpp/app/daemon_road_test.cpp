// The daemon session, its request road and its proxy-token cache, against a fake backend, a
// fake token source and a clock that moves only when the test advances it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/session/procs.hpp"
#include "app/session/road.hpp"
#include "app/session/session.hpp"
#include "support/io_driver.hpp"
#include "support/scripted_daemon.hpp"
#include "support/scripted_system.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::DaemonErrorKind;
using core::ErrorKind;
using core::TimeSpan;
using std::chrono::seconds;
using test_support::run_now;
using test_support::ScriptedDaemon;
using test_support::settle;
using test_support::start;
using test_support::VirtualClock;

// Mints "tok-<n>" for the n-th call after `delay` of virtual time, unless `answer` says otherwise.
class FakeTokenSource final : public ProxyTokenSource {
 public:
  // Shares the test's virtual clock, so a nonzero `delay` only ends when the test advances that
  // clock.
  explicit FakeTokenSource(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}
  // Every call fails with an Unexpected error, so any session path that minted for the agent port
  // alone would show up as a failed request here.
  asio::awaitable<core::Result<ProxyHeaders>> mint_agent() override {
    co_return core::fail(core::Error::make(ErrorKind::Unexpected, "sessions never mint for the agent port alone"));
  }
  // Records the port list before any sleep, so `calls.size()` counts mints that were started,
  // including ones abandoned during their delay. The token number is fixed from that count before
  // sleeping: the second call yields "tok-2" even if it finishes after a later one.
  asio::awaitable<core::Result<ProxyHeaders>> mint_ports(std::vector<std::uint16_t> ports) override {
    calls.push_back(ports);
    std::string token = "tok-" + std::to_string(calls.size());
    // A zero `delay` skips the sleep entirely, so the mint answers without waiting on the clock.
    if (delay > TimeSpan{}) co_await clock_->sleep(delay);
    // A set `answer` replaces the minted map outright, which lets tests return failures or maps
    // without the auth key. The "tok-<n>" string built above is then unused.
    if (answer) co_return answer(ports);
    co_return ProxyHeaders{{"X-aws-proxy-auth", token}};
  }

  // Optional override of the mint result. It receives the port list that was asked for.
  std::function<core::Result<ProxyHeaders>(const std::vector<std::uint16_t>&)> answer;
  // One entry per `mint_ports` call, in call order, each holding the ports requested by that call.
  std::vector<std::vector<std::uint16_t>> calls;
  TimeSpan delay{};

 private:
  std::shared_ptr<VirtualClock> clock_;
};

// Per-test fixture: an io_context, an Advance-mode clock, and a scripted backend and token source
// that share that clock. It also holds a scripted system port that hands out the same backend and
// clock when a builder asks for them.
struct Road {
  Road() {
    // Scripts a 200 with an empty procs list, so requests that reach the backend succeed unless a
    // test replaces `answers`. The ten-request test shows that this one answer serves repeated
    // requests.
    backend->answers = {test_support::daemon_ok(R"({"procs":[]})")};
    system.backend = backend;
    system.clock_made = clock;
  }

  // Every session starts from the same endpoint and agent token, which the expected "Bearer
  // agent-tok" headers below rely on.
  SessionBuilder builder() const { return SessionBuilder("https://vm.example", "agent-tok"); }
  // Has no token source, so requests carry only the agent bearer. `value()` assumes the build
  // succeeds.
  Session direct() const { return builder().build(system).value(); }
  // The defaults are port 9000 and a 60 s request timeout, the same values the system defaults
  // produce for a direct session.
  Session proxied(std::uint16_t port = 9000, TimeSpan timeout = {60, 0}) const {
    return builder().with_token_source(source).with_port(port).with_request_timeout(timeout).build(system).value();
  }

  // Drives `daemon_request` over the session's transport on the fixture's io_context and hands
  // back its result, so each test reads like a plain call.
  core::Result<DaemonResponse> request(const Session& s, DaemonRequest r) {
    return run_now(io, daemon_request(s.transport(), std::move(r)));
  }
  core::Result<DaemonResponse> get(const Session& s, std::string path = "/v1/procs") {
    return request(s, DaemonRequest("GET", std::move(path)));
  }
  // Same path as `get`, but decoded into ProcsResponse through `daemon_json`, so body decoding is
  // tested on top of the status handling.
  auto procs(const Session& s) {
    return run_now(io, daemon_json<ProcsResponse>(s.transport(), DaemonRequest("GET", "/v1/procs")));
  }

  asio::io_context io;
  // Advance mode: the clock moves only through `advance()` or by setting `now`. As a result, mint
  // delays and request deadlines fire exactly where a test places them.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(VirtualClock::Mode::Advance);
  std::shared_ptr<ScriptedDaemon> backend = std::make_shared<ScriptedDaemon>(clock);
  std::shared_ptr<FakeTokenSource> source = std::make_shared<FakeTokenSource>(clock);
  // Counts the backend and clock requests it receives (`backend_asks`, `clock_asks`), so tests can
  // check what a build asked the system port for.
  test_support::ScriptedSystem system;
};

// Keeps order and duplicates, so expected header lists compare entry by entry, e.g. two "a"
// headers in sequence.
HeaderPairs pairs(std::initializer_list<std::pair<std::string, std::string>> list) { return HeaderPairs(list); }

// Checks kind, optional wire kind and the exact message. If the result is a success, ASSERT_FALSE
// returns from this helper early and reports the unexpected status.
void expect_error(const core::Result<DaemonResponse>& r, ErrorKind kind, std::optional<DaemonErrorKind> wire,
                  const std::string& message) {
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
  EXPECT_EQ(r.error().wire_kind(), wire) << r.error().debug();
  EXPECT_EQ(r.error().message(), message);
}

// ----- the builder and the session ---------------------------------------------------------

TEST(SessionBuilder, DefaultsComeFromTheSystemPortAndBuildMintsNothing) {
  // A direct build asks the system port once for a backend, passing the endpoint and the 60 s
  // default timeout, and once for a clock.
  Road road;
  auto s = road.direct();
  ASSERT_EQ(road.system.backend_asks.size(), 1u);
  EXPECT_EQ(road.system.backend_asks[0].first, "https://vm.example");
  EXPECT_EQ(road.system.backend_asks[0].second, (TimeSpan{60, 0}));
  EXPECT_EQ(road.system.clock_asks, 1);
  EXPECT_EQ(s.endpoint(), "https://vm.example");
  EXPECT_EQ(s.port(), 9000);
  // The egress posture defaults to 1, and the shared upload identity starts unset.
  EXPECT_EQ(s.egress_posture(), 1);
  EXPECT_EQ(s.agent_token(), "agent-tok");
  EXPECT_EQ(s.transport()->request_timeout(), (TimeSpan{60, 0}));
  EXPECT_EQ(s.clock(), road.clock);
  EXPECT_FALSE(s.upload_identity()->get());

  // Building a proxied session mints nothing, since minting waits for the first request. The count
  // reads 0 rather than nullopt because a cache exists.
  auto p = road.proxied();
  EXPECT_EQ(p.proxy_mint_count(), 0u);
  EXPECT_TRUE(road.source->calls.empty());
}

TEST(SessionBuilder, AHeldBackendAndClockAreNotAskedFor) {
  Road road;
  auto other = std::make_shared<VirtualClock>();
  // A builder given both a backend and a clock never consults the system port, and it keeps its
  // own settings such as egress posture 3.
  auto s = road.builder().with_backend(road.backend).with_clock(other).with_egress_posture(3).build(road.system).value();
  EXPECT_TRUE(road.system.backend_asks.empty());
  EXPECT_EQ(road.system.clock_asks, 0);
  EXPECT_EQ(s.clock(), other);
  EXPECT_EQ(s.egress_posture(), 3);
}

TEST(SessionBuilder, TheBackendConstructorsFailureIsAnsweredUnchanged) {
  Road road;
  // The backend constructor's error is returned as it stands, and the build stops before asking
  // for a clock.
  road.system.backend_error = core::Error::make(ErrorKind::Unexpected, "could not build an HTTP client: no TLS");
  auto r = road.builder().build(road.system);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Unexpected);
  EXPECT_EQ(r.error().message(), "could not build an HTTP client: no TLS");
  EXPECT_EQ(road.system.clock_asks, 0);
}

TEST(SessionBuilder, ASystemPortThatYieldsNothingLeavesTheBuilderShort) {
  Road road;
  // With no clock from the system port, the build fails with a Precondition error that names both
  // ways of supplying one.
  road.system.clock_made = nullptr;
  auto short_of_clock = road.builder().build(road.system);
  ASSERT_FALSE(short_of_clock);
  EXPECT_EQ(short_of_clock.error().kind(), ErrorKind::Precondition);
  EXPECT_EQ(short_of_clock.error().message(),
            "a session needs a backend and a clock: set both with with_backend and with_clock, or build through the "
            "prelude's SessionBuilder::build");
}

TEST(Session, WithoutATokenSourceItIsDirectWhateverThePort) {
  Road road;
  // Port 8080 without a token source stays direct: there is no mint count (nullopt), no token
  // cache, and only the Authorization header is sent.
  auto s = road.builder().with_port(8080).build(road.system).value();
  EXPECT_EQ(s.proxy_mint_count(), std::nullopt);
  EXPECT_EQ(s.transport()->token_cache(), nullptr);
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(road.backend->sent[0].request.headers, pairs({{"Authorization", "Bearer agent-tok"}}));
}

TEST(Session, CopiesShareTheCacheAndOutliveTheFirst) {
  Road road;
  // Held in an optional so that `reset()` can destroy the first session while the copy carries on.
  auto first = std::make_optional(road.proxied());
  Session copy = *first;
  // The copy's request mints once and the count is visible through `first`, so copies share a
  // single cache.
  ASSERT_TRUE(road.get(copy));
  EXPECT_EQ(first->proxy_mint_count(), 1u);
  // The endpoint, by contrast, belongs to each copy: changing it on `first` leaves the copy on the
  // original endpoint.
  first->set_endpoint("https://resumed.example");
  EXPECT_EQ(copy.endpoint(), "https://vm.example");
  // One upload identity for every copy, set once.
  copy.upload_identity()->set(UploadIdentity{1000, 1001});
  // This second set, made through another copy, leaves the earlier value 1000/1001 in place, as
  // the read on the next line shows.
  first->upload_identity()->set(UploadIdentity{0, 0});
  EXPECT_EQ(first->upload_identity()->get(), (UploadIdentity{1000, 1001}));
  // After `first` is destroyed, the copy's cached token is still fresh, so its next request uses
  // it and the source sees no second call.
  first.reset();
  ASSERT_TRUE(road.get(copy));
  EXPECT_EQ(copy.proxy_mint_count(), 1u);
  EXPECT_EQ(road.source->calls.size(), 1u);
}

// ----- headers and intents -------------------------------------------------------------------

TEST(DaemonRoad, CredentialHeadersComeFirstAndFollowTheIntent) {
  struct Row {
    const char* name;
    bool proxied;
    HeaderPairs given;
    HeaderPairs sent;
  } rows[] = {
      {"direct, agent token", false, pairs({{"content-type", "application/json"}}),
       pairs({{"Authorization", "Bearer agent-tok"}, {"content-type", "application/json"}})},
      {"direct, none", false, pairs({{"accept", "text/event-stream"}, {"x-tarnwick-core-token-intent", "none"}}),
       pairs({{"accept", "text/event-stream"}})},
      {"direct, another bearer", false, pairs({{"x-tarnwick-core-token-intent", "other"}, {"a", "1"}, {"a", "2"}}),
       pairs({{"Authorization", "Bearer other"}, {"a", "1"}, {"a", "2"}})},
      {"proxied, agent token", true, pairs({{"content-type", "application/json"}}),
       pairs({{"X-aws-proxy-auth", "tok-1"},
              {"X-aws-proxy-port", "9000"},
              {"Authorization", "Bearer agent-tok"},
              {"content-type", "application/json"}})},
      {"proxied health, none", true, pairs({{"x-tarnwick-core-token-intent", "none"}}),
       pairs({{"X-aws-proxy-auth", "tok-1"}, {"X-aws-proxy-port", "9000"}})},
      // Found in any case, removed only in the spelling the library writes.
      {"direct, capitalised none", false, pairs({{"X-Tarnwick-Core-Token-Intent", "none"}}),
       pairs({{"X-Tarnwick-Core-Token-Intent", "none"}})},
      {"direct, first intent wins", false,
       pairs({{"x-tarnwick-core-token-intent", "first"}, {"x-tarnwick-core-token-intent", "none"}}),
       pairs({{"Authorization", "Bearer first"}})},
  };
  // Each row gets a fresh Road and sends GET /v1/health. Proxied rows put the minted auth and port
  // headers ahead of Authorization. The intent header picks the bearer: "none" drops it, and any
  // other value becomes the bearer. It is removed only in lowercase spelling, and when it appears
  // twice the first value wins and both copies go.
  for (const auto& row : rows) {
    Road road;
    auto s = row.proxied ? road.proxied() : road.direct();
    DaemonRequest r("GET", "/v1/health");
    r.headers = row.given;
    ASSERT_TRUE(road.request(s, std::move(r))) << row.name;
    ASSERT_EQ(road.backend->sent.size(), 1u) << row.name;
    EXPECT_EQ(road.backend->sent[0].request.headers, row.sent) << row.name;
  }
}

// A request's own timeout (5 s) reaches the backend, while a request without one gets the
// session's 60 s. The body and the encoded path pass through unchanged.
TEST(DaemonRoad, TheBackendGetsTheRequestsOwnBoundElseTheSessions) {
  Road road;
  auto s = road.direct();
  DaemonRequest own("PUT", "/v1/fs/file?path=%2Fa");
  own.timeout = TimeSpan{5, 0};
  own.body = "bytes";
  ASSERT_TRUE(road.request(s, std::move(own)));
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(road.backend->sent[0].request.timeout, (TimeSpan{5, 0}));
  EXPECT_EQ(road.backend->sent[0].request.body, "bytes");
  EXPECT_EQ(road.backend->sent[0].request.path, "/v1/fs/file?path=%2Fa");
  EXPECT_EQ(road.backend->sent[1].request.timeout, (TimeSpan{60, 0}));
}

TEST(DaemonRoad, APortOtherThan9000IsMintedForAndSentWhateverTheMintedMapSays) {
  Road road;
  // The minted map carries its own port entry of 9000. That entry is not forwarded: the session
  // writes X-aws-proxy-port with its own port, 8080, which is also the port the mint was asked
  // for.
  road.source->answer = [](const std::vector<std::uint16_t>&) {
    return core::Result<ProxyHeaders>(ProxyHeaders{{"X-aws-proxy-auth", "v"}, {"x-aws-proxy-port", "9000"}});
  };
  auto s = road.proxied(8080);
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(road.source->calls, (std::vector<std::vector<std::uint16_t>>{{8080}}));
  EXPECT_EQ(road.backend->sent[0].request.headers, pairs({{"X-aws-proxy-auth", "v"},
                                                   {"X-aws-proxy-port", "8080"},
                                                   {"Authorization", "Bearer agent-tok"}}));
}

// ----- the status table ----------------------------------------------------------------------

TEST(DaemonRoad, NonSuccessStatusesBecomeTheirErrors) {
  using W = DaemonErrorKind;
  // One status case: the status and body the backend answers, then the expected error kind, wire
  // kind and full message.
  struct Row {
    std::uint16_t status;
    std::string body;
    ErrorKind kind;
    std::optional<W> wire;
    std::string message;
  } rows[] = {
      {400, "bad json", ErrorKind::Protocol, W::ProtocolError, "GET /v1/procs -> 400: bad json"},
      {401, "no", ErrorKind::Credentials, W::Unauthorized, "GET /v1/procs -> 401: no"},
      {403, "forbidden", ErrorKind::Protocol, std::nullopt, "GET /v1/procs -> 403: forbidden"},
      {404, "  \n no such exec\t \n", ErrorKind::Protocol, W::NotFound, "GET /v1/procs -> 404: no such exec"},
      {408, "", ErrorKind::Retryable, W::RequestTimeout, "GET /v1/procs -> 408"},
      {409, "busy", ErrorKind::Protocol, W::Conflict, "GET /v1/procs -> 409: busy"},
      {410, "closed", ErrorKind::Protocol, W::StdinClosed, "GET /v1/procs -> 410: closed"},
      {413, "big", ErrorKind::Protocol, W::TooLarge, "GET /v1/procs -> 413: big"},
      {418, "teapot", ErrorKind::Protocol, std::nullopt, "GET /v1/procs -> 418: teapot"},
      {302, "", ErrorKind::Protocol, std::nullopt, "GET /v1/procs -> 302"},
      {101, "", ErrorKind::Protocol, std::nullopt, "GET /v1/procs -> 101"},
      {500, "boom", ErrorKind::Retryable, W::ServerError, "GET /v1/procs -> 500: boom"},
      {502, "bad gateway", ErrorKind::Retryable, W::ServerError, "GET /v1/procs -> 502: bad gateway"},
      {503, "booting", ErrorKind::Retryable, W::NotBootstrapped, "GET /v1/procs -> 503: booting"},
      {507, "full", ErrorKind::Platform, W::InsufficientStorage, "GET /v1/procs -> 507: full"},
      {599, "x", ErrorKind::Retryable, W::ServerError, "GET /v1/procs -> 599: x"},
      {500, " \u00a0\u3000\n", ErrorKind::Retryable, W::ServerError, "GET /v1/procs -> 500"},
      {500, "bad \xff byte", ErrorKind::Retryable, W::ServerError, "GET /v1/procs -> 500: bad \uFFFD byte"},
      {500, std::string(600, 'a'), ErrorKind::Retryable, W::ServerError, "GET /v1/procs -> 500: " + std::string(512, 'a')},
      // A multi-byte character cut at byte 512 becomes one replacement character.
      {500, std::string(511, 'b') + "\u00e9tail", ErrorKind::Retryable, W::ServerError,
       "GET /v1/procs -> 500: " + std::string(511, 'b') + "\uFFFD"},
  };
  // Messages read "METHOD path -> status", followed by ": " and the body only when the trimmed
  // body is non-empty. For example, 404 with "  \n no such exec\t \n" gives "no such exec", while
  // 408 with an empty body, or 500 with only no-break and ideographic spaces, ends at the status.
  // Byte 0xff becomes U+FFFD. Bodies are cut at 512 bytes: 600 'a' leave 512, and 511 'b' followed
  // by the two-byte é leaves half a character, which becomes one U+FFFD.
  for (const auto& row : rows) {
    Road road;
    auto s = road.direct();
    road.backend->answers = {DaemonResponse{row.status, {}, row.body}};
    // Kinds from the table: 401 is Credentials, 408 and 5xx are Retryable except 507, which is
    // Platform, and the rest are Protocol. The codes 403, 418, 302 and 101 carry no wire kind.
    SCOPED_TRACE(row.status);
    expect_error(road.get(s), row.kind, row.wire, row.message);
  }
}

TEST(DaemonRoad, SuccessStatusesAnswerTheResponse) {
  // 200, 204 and 299 all count as success, and the response comes back with its status and body
  // untouched.
  for (std::uint16_t ok : {200, 204, 299}) {
    Road road;
    auto s = road.direct();
    road.backend->answers = {DaemonResponse{ok, {{"x-a", "1"}}, "body"}};
    auto r = road.get(s);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(r->status, ok);
    EXPECT_EQ(r->body, "body");
  }
}

TEST(DaemonRoad, AnExchangeFailurePassesThroughUnchanged) {
  Road road;
  auto s = road.direct();
  // A failure of the exchange itself is not rewritten: the Transport wire error keeps its
  // Retryable kind, wire kind and message.
  road.backend->answers = {core::fail(
        core::Error::from_wire(DaemonErrorKind::Transport, "GET /v1/procs failed on the wire: connection refused"))};
  expect_error(road.get(s), ErrorKind::Retryable, DaemonErrorKind::Transport,
               "GET /v1/procs failed on the wire: connection refused");
}

TEST(DaemonJson, AReadableBodyIsTheRecord) {
  Road road;
  auto s = road.direct();
  // The default 200 body `{"procs":[]}` decodes to an empty list.
  auto good = road.procs(s);
  ASSERT_TRUE(good) << good.error().debug();
  EXPECT_TRUE(good->procs.empty());
}

TEST(DaemonJson, AnUnreadableBodyIsAProtocolError) {
  Road road;
  auto s = road.direct();
  // A 200 whose body does not decode gives Protocol/ProtocolError. The message wraps the request
  // line and a pointer to /v1/schema around the decoder's text, which is also kept as the source.
  road.backend->answers = {DaemonResponse{200, {}, "<html>"}};
  auto bad = road.procs(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(bad.error().wire_kind(), DaemonErrorKind::ProtocolError);
  EXPECT_TRUE(bad.error().message().starts_with("GET /v1/procs answered a body this client cannot read: "))
      << bad.error().message();
  EXPECT_TRUE(bad.error().message().ends_with("; check /v1/schema for the daemon's protocol version"));
  ASSERT_NE(bad.error().source(), nullptr);
}

TEST(DaemonJson, ARefusalIsTheStatussErrorNotADecodingOne) {
  Road road;
  auto s = road.direct();
  // The status is checked before decoding, so a 404 with body "gone" reports NotFound, not a
  // decode failure.
  road.backend->answers = {DaemonResponse{404, {}, "gone"}};
  auto refused = road.procs(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().wire_kind(), DaemonErrorKind::NotFound);
}

// ----- one deadline over the whole exchange --------------------------------------------------

TEST(DaemonRoad, ASlowMintCountsAgainstTheRequestsDeadline) {
  // Both ways of setting the 5 s bound are tried: through the session timeout, or on the request
  // while the session allows 60 s. The mint takes 10 s, so at 4 s nothing has resolved, and at 5 s
  // the request fails before anything reaches the backend.
  for (bool own_bound : {false, true}) {
    SCOPED_TRACE(own_bound);
    Road road;
    road.source->delay = TimeSpan{10, 0};
    auto s = road.proxied(9000, own_bound ? TimeSpan{60, 0} : TimeSpan{5, 0});
    DaemonRequest r("GET", "/v1/procs");
    if (own_bound) r.timeout = TimeSpan{5, 0};
    // The cell stays empty until the request's coroutine finishes, which lets the test observe the
    // result at each clock step.
    auto cell = start(road.io, daemon_request(s.transport(), std::move(r)));
    settle(road.io);
    road.clock->advance(seconds(4));
    settle(road.io);
    EXPECT_FALSE(*cell);
    road.clock->advance(seconds(1));
    settle(road.io);
    ASSERT_TRUE(*cell);
    expect_error(**cell, ErrorKind::Retryable, DaemonErrorKind::Transport,
                 "GET /v1/procs exceeded its request timeout (including proxy authentication)");
    EXPECT_TRUE(road.backend->sent.empty());
    // The timed-out mint stored no token, so the count stays 0.
    EXPECT_EQ(s.proxy_mint_count(), 0u);

    // The abandoned mint let go of the mint lock and stored nothing: the next request mints.
    road.source->delay = TimeSpan{};
    ASSERT_TRUE(road.get(s));
    EXPECT_EQ(road.source->calls.size(), 2u);
    EXPECT_EQ(s.proxy_mint_count(), 1u);
    road.clock->advance(seconds(60));  // the first mint's sleep would have ended here
    settle(road.io);
    // After the abandoned mint's 10 s sleep has passed, the count is still 1, so its late
    // completion does not add to the count.
    EXPECT_EQ(s.proxy_mint_count(), 1u);
  }
}

TEST(DaemonRoad, ASlowBackendIsAbandonedAtTheDeadline) {
  Road road;
  auto s = road.direct();
  // An exchange that ignores cancellation and never ends on its own.
  auto stuck = std::make_shared<ScriptedDaemon>();
  stuck->gate = std::make_shared<core::StopSignal>();
  // The bound of 2.5 s is written as {2, 500'000'000}. No clock is given, so this session takes
  // the road's clock from the system port, and advancing it by 2500 ms lands exactly on the
  // deadline.
  auto slow = road.builder().with_backend(stuck).with_request_timeout(TimeSpan{2, 500'000'000}).build(road.system).value();
  auto cell = start(road.io, daemon_request(slow.transport(), DaemonRequest("POST", "/v1/exec/x-1/ack")));
  settle(road.io);
  road.clock->advance(std::chrono::milliseconds(2500));
  settle(road.io);
  ASSERT_TRUE(*cell);
  // The message mentions proxy authentication even for this direct session, where no mint took
  // place.
  expect_error(**cell, ErrorKind::Retryable, DaemonErrorKind::Transport,
               "POST /v1/exec/x-1/ack exceeded its request timeout (including proxy authentication)");
  // The abandoned exchange still waits; let it end so that nothing stays parked after the test.
  stuck->gate->trigger();
  settle(road.io);
}

// ----- the proxy-token cache -----------------------------------------------------------------

TEST(ProxyTokenCache, ATokenIsReusedUpTo1800sAndMintedAgainAfter) {
  Road road;
  // The mint happens at t=0. The token is reused at 10 s and again at exactly 1800 s; at 1801 s a
  // second mint gives "tok-2", which is sent as the first header.
  auto s = road.proxied();
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(road.source->calls, (std::vector<std::vector<std::uint16_t>>{{9000}}));
  EXPECT_EQ(s.proxy_mint_count(), 1u);
  road.clock->advance(seconds(10));
  ASSERT_TRUE(road.get(s));
  road.clock->advance(seconds(1790));  // exactly 1800 s after the mint: still fresh
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(s.proxy_mint_count(), 1u);
  road.clock->advance(seconds(1));
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(s.proxy_mint_count(), 2u);
  EXPECT_EQ(road.backend->sent.back().request.headers[0],
            (std::pair<std::string, std::string>{"X-aws-proxy-auth", "tok-2"}));

  // A reading before the mint counts as age zero.
  road.clock->now = seconds(5);
  // The clock now reads 5 s, earlier than the mint at 1801 s, so the token is treated as age zero
  // and is reused: the count stays 2.
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(s.proxy_mint_count(), 2u);
}

TEST(ProxyTokenCache, TenConcurrentColdRequestsShareOneMint) {
  Road road;
  // Each mint takes 1 s of virtual time, so all ten requests start while the first mint is still
  // sleeping.
  road.source->delay = TimeSpan{1, 0};
  auto s = road.proxied();
  std::vector<std::shared_ptr<std::optional<core::Result<DaemonResponse>>>> cells;
  for (int i = 0; i < 10; ++i) cells.push_back(start(road.io, daemon_request(s.transport(), DaemonRequest("GET", "/v1/procs"))));
  settle(road.io);
  // Only one mint has started: the other nine requests wait for it instead of calling the source
  // themselves.
  EXPECT_EQ(road.source->calls.size(), 1u);
  road.clock->advance(seconds(1));
  settle(road.io);
  for (auto& cell : cells) {
    ASSERT_TRUE(*cell);
    EXPECT_TRUE(**cell);
  }
  ASSERT_EQ(road.backend->sent.size(), 10u);
  // All ten requests carry the single shared "tok-1".
  for (const auto& sent : road.backend->sent) EXPECT_EQ(sent.request.headers[0].second, "tok-1");
  EXPECT_EQ(road.source->calls.size(), 1u);
  EXPECT_EQ(s.proxy_mint_count(), 1u);
}

TEST(ProxyTokenCache, ANewGuestPortWidensThePortSet) {
  Road road;
  auto s = road.proxied();
  ASSERT_TRUE(road.get(s));
  // This is the transport's shared cache. `mint_proxy_token` asks it for headers that cover one
  // more port.
  const auto& cache = s.transport()->token_cache();
  auto for_3000 = run_now(road.io, mint_proxy_token(cache, 3000));
  ASSERT_TRUE(for_3000);
  // The mint asks for the new port together with the ones already held, in ascending order: [3000,
  // 9000].
  EXPECT_EQ(road.source->calls.back(), (std::vector<std::uint16_t>{3000, 9000}));
  EXPECT_EQ(for_3000->at("X-aws-proxy-auth"), "tok-2");
  ASSERT_TRUE(road.get(s));
  ASSERT_TRUE(run_now(road.io, mint_proxy_token(cache, 3000)));
  EXPECT_EQ(road.source->calls.size(), 2u);
  // After widening, requests on port 9000 use "tok-2", and asking again for 3000 mints nothing
  // new.
  EXPECT_EQ(road.backend->sent.back().request.headers[0].second, "tok-2");

  // The set only grows: a third port joins both.
  road.source->answer = [](const std::vector<std::uint16_t>&) {
    return core::Result<ProxyHeaders>(core::fail(core::Error::make(ErrorKind::Retryable, "Rate exceeded")));
  };
  // Port 22 with a failing source: the message lists [22, 3000, 9000], showing the set grew before
  // the mint was attempted.
  auto refused = run_now(road.io, mint_proxy_token(cache, 22));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "could not mint a proxy auth token for port(s) [22, 3000, 9000]: Rate exceeded; minting is inside the "
            "request path, so the identical request may succeed");
}

TEST(ProxyTokenCache, ClearMakesTheNextRequestMintAndKeepsTheCount) {
  Road road;
  auto s = road.proxied();
  ASSERT_TRUE(road.get(s));
  // `clear` is a coroutine, so it is driven through `run_now` inside a small coroutine lambda that
  // returns a placeholder int.
  run_now(road.io, [](std::shared_ptr<ProxyTokenCache> c) -> asio::awaitable<int> {
    co_await c->clear();
    co_return 0;
  }(s.transport()->token_cache()));
  // Clearing drops the token but does not lower the mint count.
  EXPECT_EQ(s.proxy_mint_count(), 1u);
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(s.proxy_mint_count(), 2u);
  EXPECT_EQ(road.source->calls, (std::vector<std::vector<std::uint16_t>>{{9000}, {9000}}));
}

TEST(ProxyTokenCache, MintFailuresAreClassifiedAndNothingIsStored) {
  // One mint failure: the error the source returns, then the kind, wire kind and message the
  // request should end with.
  struct Row {
    core::Error cause;
    ErrorKind kind;
    std::optional<DaemonErrorKind> wire;
    std::string message;
  } rows[] = {
      {core::Error::make(ErrorKind::Credentials, "The security token included in the request is invalid."),
       ErrorKind::Credentials, std::nullopt,
       "could not mint a proxy auth token for port(s) [9000]: The security token included in the request is invalid.; "
       "the identity was refused, so the identical request fails the same way until the credential is fixed"},
      {core::Error::make(ErrorKind::Retryable, "Rate exceeded"), ErrorKind::Retryable, DaemonErrorKind::AuthTokenMint,
       "could not mint a proxy auth token for port(s) [9000]: Rate exceeded; minting is inside the request path, so "
       "the identical request may succeed"},
      {core::Error::make(ErrorKind::Protocol, "ConflictException"), ErrorKind::Retryable,
       DaemonErrorKind::AuthTokenMint,
       "could not mint a proxy auth token for port(s) [9000]: ConflictException; minting is inside the request path, "
       "so the identical request may succeed"},
  };
  // A Credentials cause keeps its kind with no wire kind and warns that a retry fails the same
  // way. Any other cause, even Protocol, becomes Retryable with AuthTokenMint. Each row is tried
  // twice: both attempts call the source because failures store nothing, the cause's text is kept
  // as the source, and nothing is sent.
  for (const auto& row : rows) {
    Road road;
    road.source->answer = [&row](const std::vector<std::uint16_t>&) {
      return core::Result<ProxyHeaders>(core::fail(row.cause));
    };
    auto s = road.proxied();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = road.get(s);
      expect_error(r, row.kind, row.wire, row.message);
      ASSERT_NE(r.error().source(), nullptr);
      EXPECT_EQ(r.error().source()->text(), row.cause.message());
    }
    EXPECT_EQ(road.source->calls.size(), 2u);
    EXPECT_EQ(s.proxy_mint_count(), 0u);
    EXPECT_TRUE(road.backend->sent.empty());
  }
}

TEST(ProxyTokenCache, AMintedMapWithoutTheAuthKeyIsRefusedByName) {
  Road road;
  road.source->answer = [](const std::vector<std::uint16_t>&) {
    return core::Result<ProxyHeaders>(ProxyHeaders{{"X-aws-proxy-port", "9000"}});
  };
  auto s = road.proxied();
  auto r = road.get(s);
  // A mint that succeeds but lacks the auth key is treated as a mint failure, Retryable with
  // AuthTokenMint. The message lists the keys present, and no token is counted.
  expect_error(r, ErrorKind::Retryable, DaemonErrorKind::AuthTokenMint,
               "the minted authToken map has no X-aws-proxy-auth key (it carries [\"X-aws-proxy-port\"]); the response "
               "is a header map, not a token string — see docs/PLATFORM.md, \"Endpoint authentication\"");
  EXPECT_EQ(s.proxy_mint_count(), 0u);
}

// The key is matched without regard to case, and its value is never part of a message.
TEST(ProxyTokenCache, TheAuthKeyIsMatchedWithoutRegardToCase) {
  Road road;
  auto s = road.proxied();
  road.source->answer = [](const std::vector<std::uint16_t>&) {
    return core::Result<ProxyHeaders>(ProxyHeaders{{"x-AWS-proxy-AUTH", "secret-value"}});
  };
  ASSERT_TRUE(road.get(s));
  EXPECT_EQ(s.proxy_mint_count(), 1u);
  // The minted key is forwarded in its minted spelling, ahead of the port and Authorization
  // headers.
  EXPECT_EQ(road.backend->sent[0].request.headers,
            pairs({{"x-AWS-proxy-AUTH", "secret-value"}, {"X-aws-proxy-port", "9000"}, {"Authorization", "Bearer agent-tok"}}));
}

}  // namespace
}  // namespace tarnwick::app
