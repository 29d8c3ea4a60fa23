// The launch, the wait until running and adoption, against a scripted control plane and
// daemon in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app/names/adopt.hpp"
#include "app/sandbox/launch.hpp"
#include "app/sandbox/transitions.hpp"
#include "app/session/health.hpp"
#include "core/text.hpp"
#include "core/x25519.hpp"
#include "support/io_driver.hpp"
#include "support/memory_name_store.hpp"
#include "support/scripted_daemon.hpp"
#include "support/scripted_system.hpp"
#include "support/scripted_transport.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::TimeSpan;
using std::chrono::nanoseconds;
using test_support::reply;
using test_support::ScriptedTransport;
using test_support::VirtualClock;

// The id is always rz-1. `extra` is pasted raw after imageVersion, so it must begin with a comma.
// The doubled braces are `fmt` escapes for literal braces.
std::string vm_json(std::string_view state, std::string_view endpoint = "http://vm.example", std::string_view extra = "") {
  return fmt::format(R"({{"rozuzedId":"rz-1","state":"{}","endpoint":"{}","imageArn":"arn:img","imageVersion":"1"{}}})",
                     state, endpoint, extra);
}

// The daemon status a launch waits for: `bootstrapped` true.
constexpr const char* kBooted =
    R"({"version":"1","bootstrapped":true,"identity_degraded":false,"identity_repaired":true})";
// Identical except `bootstrapped` is false, which makes the launch wait out its 120 s bootstrap
// limit.
constexpr const char* kNotBooted =
    R"({"version":"1","bootstrapped":false,"identity_degraded":false,"identity_repaired":true})";

// Deterministic entropy: `fill` and `seed32` share one counter that yields 1, 2, 3 and so on.
// Tests can therefore predict which bytes each draw gets, such as the VM seed following the
// token's 32 bytes. The byte cast wraps after 255.
class CountingEntropy final : public EntropyPort {
 public:
  std::string debug() const override { return "CountingEntropy"; }
  core::Result<void> fill(std::span<std::uint8_t> out) const override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next++);
    return {};
  }
  core::Result<std::array<std::uint8_t, 32>> seed32() const override {
    std::array<std::uint8_t, 32> s{};
    // Returns an all-zero seed without advancing the counter, to drive the zero-seed refusal.
    if (zero_seeds) return s;
    for (auto& b : s) b = static_cast<std::uint8_t>(next++);
    return s;
  }
  bool zero_seeds = false;
  // `mutable` because both overrides are `const` yet must advance the counter.
  mutable int next = 1;
};

// A control plane that launches, suspends, resumes and terminates, whose GetRozuzed answers
// RUNNING until a test scripts other states, over a daemon that has booted.
struct Plane {
  // The system's backend and clock point at the scripted daemon and virtual clock. Every lifecycle
  // call answers 202, and GetRozuzed defaults to RUNNING. Together these let a plain launch
  // succeed without further scripting.
  Plane() {
    system->backend = daemon;
    system->clock_made = clock;
    daemon->answers = {test_support::daemon_ok(kBooted)};
    plane->say("RunRozuzed", {vm_json("PENDING")});
    for (const char* op : {"ResumeRozuzed", "SuspendRozuzed", "TerminateRozuzed"}) plane->script(op, {reply(202)});
    plane->say("CreateRozuzedAuthToken", {R"({"authToken":{"X-aws-proxy-auth":"pt"}})"});
    plane->say("ListRozuzedImages", {R"({"items":[]})"});
    states({"RUNNING"});
    // Built last, after every collaborator it captures has been created by the member
    // initializers.
    client = std::make_shared<const ControlPlaneClient>(
        ControlPlaneClient{core::Region(core::Region::Listed::UsEast1), plane, clock, entropy, system, 9000});
  }
  // Each call makes an independent sandbox over the shared client, so one test can launch several
  // times without the one-launch refusal.
  std::shared_ptr<SandboxCell> cell() const { return new_sandbox_handle(Sandbox(client)); }
  RunRequest request() const {
    RunRequest r;
    r.image_identifier = "arn:aws:lambda:us-east-1:123456789012:rozuzed-image:img";
    return r;
  }
  core::Result<Session> run(const std::shared_ptr<SandboxCell>& c, RunRequest r) {
    return run(run_sandbox(c, std::move(r)));
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // Drives the awaitable on `io` to completion, with sleeps counted on the virtual clock. This
    // is why tests can assert on exact send times.
    return test_support::run_in_virtual_time(io, *clock, std::move(op));
  }
  // GetRozuzed answers these states in turn, the last one repeating.
  void states(std::vector<std::string> list, std::string endpoint = "http://vm.example") {
    // Every state is answered with status 200.
    std::deque<ScriptedTransport::Answer> answers;
    for (const auto& state : list) answers.push_back(reply(200, vm_json(state, endpoint)));
    plane->script("GetRozuzed", std::move(answers));
  }

  asio::io_context io;
  // The clock is declared before the plane and the daemon, because their initializers take it.
  // Moving it below them would pass a null pointer.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(VirtualClock::Mode::Advance);
  std::shared_ptr<ScriptedTransport> plane = std::make_shared<ScriptedTransport>(clock);
  std::shared_ptr<test_support::ScriptedDaemon> daemon = std::make_shared<test_support::ScriptedDaemon>(clock);
  std::shared_ptr<CountingEntropy> entropy = std::make_shared<CountingEntropy>();
  std::shared_ptr<test_support::ScriptedSystem> system = std::make_shared<test_support::ScriptedSystem>();
  ClientPtr client;
};

TEST(Launch, RunsWaitsAndRecords) {
  Plane p;
  // Three PENDING polls, then RUNNING from the fourth on.
  p.states({"PENDING", "PENDING", "PENDING", "RUNNING"});
  auto cell = p.cell();
  auto s = p.run(cell, p.request());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(p.plane->operations(),
            (std::vector<std::string>{"RunRozuzed", "GetRozuzed", "GetRozuzed", "GetRozuzed", "GetRozuzed",
                                      "CreateRozuzedAuthToken"}));
  // Sleeps of 1 s, 1 s, 1 s: a VM RUNNING after 2.5 s is seen by the fourth poll, at 3 s.
  EXPECT_EQ(p.plane->sent[4].at, std::chrono::seconds(3));
  auto& r = cell->record();
  EXPECT_EQ(r.lifecycle, RorozodUtate::Running);
  EXPECT_EQ(r.bootstrap_count, 1u);
  EXPECT_TRUE(r.token_installed);
  EXPECT_TRUE(r.image_exists);
  // 1 for a launch with neither egress nor deny_egress. The deny_egress test expects 2.
  EXPECT_EQ(r.egress_posture, 1);
  EXPECT_EQ(r.idle_window, (TimeSpan{600, 0}));
  ASSERT_TRUE(r.agent_token);
  // 64 lower-case hex digits, which is 32 entropy bytes.
  EXPECT_EQ(r.agent_token->size(), 64u);
  EXPECT_EQ(r.agent_token->find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto body = p.plane->sent[0].body.value_or("");
  // The generated token appears inside the escaped runHookPayload string.
  EXPECT_NE(body.find(R"("runHookPayload":"{\"agent_token\":\")" + *r.agent_token + R"(\"}")"), std::string::npos);
  // A generated token: "run-", the identifier's last 64 bytes, 16 hex digits.
  EXPECT_NE(body.find(R"("clientToken":"run-)"), std::string::npos);
  EXPECT_EQ(s->endpoint(), "http://vm.example");
  // One mint, matching the single CreateRozuzedAuthToken call.
  EXPECT_EQ(s->proxy_mint_count(), 1u);

  // STATE-3: a second run makes no call.
  const auto calls = p.plane->sent.size();
  auto again = p.run(cell, p.request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(again.error().message().rfind(
                "this sandbox has already launched a VM (1 bootstrap(s), lifecycle RUNNING), and the agent token is "
                "installed at most once per VM lifetime (STATE-3).",
                0),
            0u);
  EXPECT_EQ(p.plane->sent.size(), calls);
}

// Each of these refusals happens before any request. The empty send log checked below covers all
// of them.
TEST(Launch, LocalRefusalsMakeNoCall) {
  Plane p;
  auto no_image = p.run(p.cell(), RunRequest{});
  EXPECT_EQ(no_image.error().message(), "no image to launch: pass RunRequest::with_image or call build_image first.");
  auto token = p.request();
  // A caller-chosen client_token is refused unless the agent token is explicit and identity is
  // off.
  token.client_token = "mine";
  EXPECT_EQ(p.run(p.cell(), token).error().message(),
            "a stable client_token requires an explicit agent_token and identity=false; persist identical launch "
            "parameters before retrying");
  auto big = p.request();
  // The empty-token payload `{"agent_token":""}` is 18 bytes. 4096 - 18 + 1 = 4079 characters
  // gives 4097 bytes, one over the ceiling.
  big.agent_token = std::string(4096 - std::string(R"({"agent_token":""})").size() + 1, 'a');
  EXPECT_EQ(p.run(p.cell(), big).error().message().rfind("runHookPayload is 4097 bytes", 0), 0u);
  auto both = p.request();
  both.egress = both.deny_egress = true;
  // Confirms the chained assignment set both flags, so the refusal comes from the conflict.
  EXPECT_EQ(both.egress, true);
  EXPECT_EQ(p.run(p.cell(), both).error().message().rfind("egress and deny_egress ask for opposite things", 0), 0u);
  // Zero seeds make identity generation fail with the `Unexpected` kind.
  p.entropy->zero_seeds = true;
  auto id = p.request();
  id.identity = true;
  auto zero = p.run(p.cell(), id);
  EXPECT_EQ(zero.error().kind(), ErrorKind::Unexpected);
  EXPECT_EQ(zero.error().message().rfind("an identity seed: the identity seed is all zero bytes", 0), 0u);
  EXPECT_TRUE(p.plane->sent.empty());

  auto exact = p.request();
  // 4078 characters gives exactly 4096 bytes, which is accepted. `wait = false` returns right
  // after RunRozuzed.
  exact.agent_token = std::string(4096 - std::string(R"({"agent_token":""})").size(), 'a');
  exact.wait = false;
  EXPECT_TRUE(p.run(p.cell(), exact));
}

TEST(Launch, DenyEgressKeepsTheCallersValuesAndIdentityPairsTheKeys) {
  Plane p;
  p.entropy->zero_seeds = false;
  auto r = p.request();
  r.deny_egress = true;
  r.identity = true;
  r.wait = false;
  r.launch_env = {{"HTTP_PROXY", "http://mine:3128"}};
  auto cell = p.cell();
  ASSERT_TRUE(p.run(cell, r));
  const auto body = p.plane->sent[0].body.value_or("");
  EXPECT_NE(body.find(R"(\"HTTP_PROXY\":\"http://mine:3128\")"), std::string::npos);
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    EXPECT_NE(body.find(fmt::format(R"(\"{}\":\"http://127.0.0.1:1\")", v)), std::string::npos) << v;
  }
  const auto& rec = cell->record();
  EXPECT_EQ(rec.egress_posture, 2);
  EXPECT_EQ(rec.lifecycle, RorozodUtate::Pending);
  ASSERT_TRUE(rec.tunnel_identity);
  // The VM seed travels; the record keeps the host seed and the VM's public key.
  core::X25519Key vm_seed{};
  for (int i = 0; i < 32; ++i) vm_seed[i] = static_cast<std::uint8_t>(1 + 32 + i);  // after the token's 32 bytes
  EXPECT_NE(body.find(core::base64_encode(std::span<const std::uint8_t>(vm_seed.data(), 32))), std::string::npos);
  // The record's VM public key must be the one derived from the seed sent in the payload.
  EXPECT_EQ(rec.tunnel_identity->vm_public_key(), *core::x25519_public_key(vm_seed));
}

// A bare name is matched exactly against the listing. "img-2" comes first but is skipped, so the
// lookup is not a prefix match.
TEST(Launch, BareNamesResolveThroughTheListing) {
  Plane p;
  p.plane->script("ListRozuzedImages",
                  {reply(200, R"({"items":[{"imageArn":"arn:other","name":"img-2","state":"CREATED"},)"
                              R"({"imageArn":"arn:found","name":"img","state":"CREATED"}]})")});
  auto r = p.request();
  r.image_identifier = "img";
  r.wait = false;
  auto cell = p.cell();
  ASSERT_TRUE(p.run(cell, r));
  EXPECT_EQ(p.plane->operations().front(), "ListRozuzedImages");
  EXPECT_EQ(cell->record().launch_image_arn, "arn:found");
  // Index 1 is RunRozuzed, which follows the listing call, and it must carry the resolved ARN.
  EXPECT_NE(p.plane->sent[1].body.value_or("").find(R"("imageIdentifier":"arn:found")"), std::string::npos);
}

// The default listing is empty, so the name resolves to nothing and the error is `Precondition`,
// not `InvalidArg`.
TEST(Launch, ABareNameNoImageCarriesIsAPrecondition) {
  Plane q;
  auto r = q.request();
  r.wait = false;
  r.image_identifier = "absent";
  auto missing = q.run(q.cell(), r);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Precondition);
  EXPECT_EQ(missing.error().message().rfind("no image named \"absent\" exists in us-east-1", 0), 0u);
}

// PENDING never changes, so the wait ends on `Timeout`.
TEST(Launch, AVmStillPendingAfter300sTimesOut) {
  Plane p;
  p.states({"PENDING"});
  auto r = p.run(p.cell(), p.request());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_NE(r.error().message().find("rozuzed rz-1 never reached [\"RUNNING\"] (last state PENDING)"), std::string::npos);
  // 1, 1, 1, then 5 s sleeps; the first poll past 300 s ends it.
  EXPECT_GE(p.clock->now, std::chrono::seconds(300));
  // With 5 s sleeps, the first poll past 300 s lands before 305 s.
  EXPECT_LT(p.clock->now, std::chrono::seconds(305));
}

// The VM reached RUNNING, but the daemon never reports bootstrapped. The launch fails while the
// record still says RUNNING, so `wait_until_running` then refuses because it only finishes a
// PENDING launch.
TEST(Launch, ADaemonThatNeverBootsEndsTheLaunchWithTheVmRunning) {
  Plane p;
  p.daemon->answers = {test_support::daemon_ok(kNotBooted)};
  auto cell = p.cell();
  auto r = p.run(cell, p.request());
  EXPECT_EQ(r.error().message(), "the daemon was not bootstrapped within 120s");
  EXPECT_EQ(cell->record().lifecycle, RorozodUtate::Running);
  auto w = p.run(wait_until_running(cell, TimeSpan{300, 0}));
  EXPECT_EQ(w.error().message(), "rozuzed rz-1 is RUNNING; wait_until_running finishes a launch that is still PENDING");
}

// Without a stable client token, a SUSPENDED state during the launch wait ends it as `LaunchDied`.
// The RUNNING state after it is never used.
TEST(Launch, AVmSuspendedDuringTheWaitDiedLaunching) {
  Plane p;
  p.states({"PENDING", "SUSPENDED", "RUNNING"});
  auto r = p.run(p.cell(), p.request());
  EXPECT_EQ(r.error().kind(), ErrorKind::LaunchDied);
}

// With a stable client token and an explicit agent token, SUSPENDED during the wait triggers
// ResumeRozuzed. Polling then continues through a further SUSPENDED until RUNNING.
TEST(Launch, AStableClientTokenResumesAVmSuspendedDuringTheWait) {
  Plane p;
  p.states({"PENDING", "SUSPENDED", "SUSPENDED", "RUNNING"});
  auto req = p.request();
  req.client_token = "stable-token";
  req.agent_token = "given";
  auto r = p.run(p.cell(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(p.plane->operations(),
            (std::vector<std::string>{"RunRozuzed", "GetRozuzed", "GetRozuzed", "ResumeRozuzed", "GetRozuzed", "GetRozuzed",
                                      "CreateRozuzedAuthToken"}));
}

// An empty token is refused before any call. An empty endpoint adopts whatever GetRozuzed reports.
// An endpoint that differs, even by a trailing slash, is refused. TERMINATED adopts with no
// session, and PENDING adopts with a session and bootstrap_count 0. BOOTING is a `Platform` error.
// Agent port 0 is refused.
TEST(AdoptSandbox, StatesEndpointsAndTokens) {
  Plane p;
  auto adopt = [&](std::string endpoint, std::string token) {
    return p.run(adopt_sandbox(p.client, "rz-1", std::move(endpoint), std::move(token)));
  };
  EXPECT_EQ(adopt("", "").error().message().rfind("adopt needs the agent token the VM was launched with", 0), 0u);
  EXPECT_TRUE(p.plane->sent.empty());
  auto taken = adopt("", "tok");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->launched_vm->endpoint, "http://vm.example");
  EXPECT_TRUE(taken->session);
  EXPECT_TRUE(taken->adopted);
  EXPECT_EQ(taken->bootstrap_count, 1u);
  EXPECT_EQ(adopt("http://vm.example/", "tok").error().message(),
            "rozuzed rz-1 reports endpoint http://vm.example, not http://vm.example/: the id and endpoint came from "
            "different records, and a session built from them would address one VM while its lifecycle calls reached "
            "another.");
  p.states({"TERMINATED"});
  auto dead = adopt("http://vm.example", "tok");
  ASSERT_TRUE(dead);
  EXPECT_FALSE(dead->session);
  EXPECT_TRUE(dead->was_terminated);
  p.states({"PENDING"});
  auto pending = adopt("", "tok");
  EXPECT_EQ(pending->bootstrap_count, 0u);
  EXPECT_TRUE(pending->session);
  p.states({"BOOTING"});
  EXPECT_EQ(adopt("", "tok").error().kind(), ErrorKind::Platform);
  EXPECT_EQ(with_agent_port(p.client, 0).error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ((*with_agent_port(p.client, 8080))->agent_port, 8080);
}

TEST(X25519, Rfc7748Vectors) {
  // Parses 64 hex digits into 32 bytes. Shorter input would make `substr` throw.
  auto bytes = [](std::string_view hex) {
    core::X25519Key k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return k;
  };
  EXPECT_EQ(*core::x25519_public_key(bytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")),
            bytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(*core::x25519_public_key(bytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")),
            bytes("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}


// The default RUNNING script makes the launch succeed at once. Clearing the send log makes later
// `operations()` checks start with the transition under test.
std::shared_ptr<SandboxCell> running_cell(Plane& p) {
  auto cell = p.cell();
  auto r = p.request();
  EXPECT_TRUE(p.run(cell, r));
  p.plane->sent.clear();
  return cell;
}

TEST(Transitions, SuspendWaitsForSuspendedAndAResumeMovesTheSessionToTheNewEndpoint) {
  Plane p;
  auto cell = running_cell(p);
  // Suspend polls until SUSPENDED, 5 s apart, as checked below.
  p.states({"SUSPENDING", "SUSPENDED"});
  auto s = p.run(suspend_locked(cell));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "SUSPENDED");
  EXPECT_EQ(p.plane->operations(), (std::vector<std::string>{"SuspendRozuzed", "GetRozuzed", "GetRozuzed"}));
  EXPECT_EQ(p.plane->sent[2].at - p.plane->sent[1].at, std::chrono::seconds(5));
  // A second suspend from SUSPENDED is refused.
  auto again = p.run(suspend_locked(cell));
  EXPECT_EQ(again.error().message().rfind("rozuzed rz-1 is SUSPENDED and a suspend is only issued from RUNNING (STATE-5).", 0), 0u);
  // The resume points the session at the new endpoint and drops its proxy token.
  const auto mints = cell->record().session->proxy_mint_count();
  // The resumed VM reports a different endpoint, which the session must follow.
  p.states({"PENDING", "RUNNING"}, "http://vm2.example");
  auto res = p.run(resume_locked(cell));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(cell->record().lifecycle, RorozodUtate::Running);
  EXPECT_EQ(cell->record().session->endpoint(), "http://vm2.example");
  // The health result is unused. The call only forces the session to mint a fresh proxy token
  // after the resume dropped the old one.
  auto health = p.run(session_health(*cell->record().session));
  EXPECT_EQ(cell->record().session->proxy_mint_count(), *mints + 1);
}

TEST(Transitions, ASuspendThatEndsTerminatedLeavesNothingToResume) {
  Plane p;
  auto cell = running_cell(p);
  // A suspend that ends TERMINATED reports that state and marks the record terminated, so the
  // later resume is refused.
  p.states({"SUSPENDING", "TERMINATED"});
  EXPECT_EQ(*p.run(suspend_locked(cell)), "TERMINATED");
  EXPECT_TRUE(cell->record().was_terminated);
  auto r = p.run(resume_locked(cell));
  EXPECT_EQ(r.error().message().rfind("rozuzed rz-1 was terminated, and a terminated VM never returns to RUNNING (STATE-11).", 0), 0u);
}

// A RUNNING handle: one GetRozuzed decides.
TEST(Transitions, AResumeOfARunningHandleIsDecidedByOneGetRozuzed) {
  Plane p;
  auto cell = running_cell(p);
  // A resume from RUNNING is refused after one GetRozuzed. Seeing TERMINATED instead yields
  // `WindowClosed` and updates the record's lifecycle.
  p.states({"RUNNING"});
  auto still = p.run(resume_locked(cell));
  EXPECT_EQ(still.error().message(), "rozuzed rz-1 is RUNNING and a resume is only issued from SUSPENDED (STATE-7).");
  EXPECT_EQ(p.plane->operations(), std::vector<std::string>{"GetRozuzed"});
  p.states({"TERMINATED"});
  auto closed = p.run(resume_locked(cell));
  EXPECT_EQ(closed.error().kind(), ErrorKind::WindowClosed);
  EXPECT_EQ(closed.error().message(),
            "rozuzed rz-1 can't be resumed: GetRozuzed reports the VM TERMINATED (no stateReason). A VM that has "
            "ended doesn't come back; launch a new one.");
  EXPECT_EQ(cell->record().lifecycle, RorozodUtate::Terminated);
}

// A resume whose VM stays SUSPENDED for 300 s times out and stays SUSPENDED.
TEST(Transitions, AResumeWhoseVmStaysSuspendedTimesOut) {
  Plane p;
  auto cell = running_cell(p);
  // SUSPENDED forever: the resume times out and the record stays SUSPENDED.
  p.states({"SUSPENDED"});
  auto r = p.run(resume_locked(cell));
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(cell->record().lifecycle, RorozodUtate::Suspended);
}

// An unlaunched sandbox sends nothing. Even with delete_image there is no recorded image, so
// `image_deleted` is false.
TEST(Transitions, AnUnlaunchedSandboxTearsDownNothing) {
  Plane p;
  auto cell = p.cell();
  auto r = p.run(teardown(cell, TeardownOptions{}));
  EXPECT_TRUE(r.undeleted.empty() && r.failures.empty());
  EXPECT_FALSE(r.terminate_accepted);
  EXPECT_FALSE(r.image_deleted);
  EXPECT_EQ(r.lifecycle, RorozodUtate::Pending);
  EXPECT_TRUE(p.plane->sent.empty());
  TeardownOptions image;
  image.delete_image = true;
  EXPECT_EQ(p.run(teardown(cell, image)).image_deleted, false);
}

TEST(Transitions, ARunningVmIsTerminatedAndAWaitSeesItEnd) {
  Plane p;
  auto cell = running_cell(p);
  // Without a wait, teardown returns TERMINATING once the terminate is accepted, and drops the
  // session. An accepted terminate produces no leak line.
  auto r = p.run(teardown(cell, TeardownOptions{}));
  EXPECT_TRUE(r.terminate_accepted);
  EXPECT_EQ(r.lifecycle, RorozodUtate::Terminating);
  EXPECT_FALSE(cell->record().session);
  EXPECT_TRUE(cell->record().was_terminated);
  EXPECT_FALSE(dropped_report_leak_line(r, cell->record().terminate_ever_accepted));
  TeardownOptions wait;
  wait.wait_for_terminated = TimeSpan{300, 0};
  p.states({"TERMINATING", "TERMINATED"});
  // The second teardown sends TerminateRozuzed again before polling to TERMINATED, hence two
  // terminate calls.
  auto again = p.run(teardown(cell, wait));
  EXPECT_EQ(again.lifecycle, RorozodUtate::Terminated);
  const auto ops = p.plane->operations();
  EXPECT_EQ(ops.front(), "TerminateRozuzed");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "TerminateRozuzed"), 2);
}

TEST(Transitions, ARefusedTerminateIsReportedAndNotWaitedFor) {
  Plane p;
  auto cell = running_cell(p);
  // A 400 response means the terminate was refused. The id is reported undeleted, no wait is
  // attempted, and the leak line names the VM without exposing the agent token.
  p.plane->script("TerminateRozuzed", {reply(400)});
  TeardownOptions wait;
  wait.wait_for_terminated = TimeSpan{300, 0};
  auto r = p.run(teardown(cell, wait));
  EXPECT_FALSE(r.terminate_accepted);
  EXPECT_EQ(r.undeleted, std::vector<std::string>{"rz-1"});
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].rfind("terminate rz-1: ", 0), 0u);
  EXPECT_EQ(r.lifecycle, RorozodUtate::Terminating);
  EXPECT_EQ(p.plane->operations(), std::vector<std::string>{"TerminateRozuzed"});  // no wait
  auto line = dropped_report_leak_line(r, cell->record().terminate_ever_accepted);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("rz-1"), std::string::npos);
  EXPECT_EQ(line->find(*cell->record().agent_token), std::string::npos);
}

// A recorded image: an undeletable one reports its attempts (0 counts as 1), the log group
// is named and left behind.
TEST(Transitions, AnUndeletableImageAndItsLogGroupAreReported) {
  Plane p;
  auto cell = running_cell(p);
  cell->record().image = Image{"arn:img", "img", "1", "CREATED", domain::SizeClass::default_class(), {}, {}};
  cell->record().image_exists = true;
  // A 500 on listing versions keeps the image from being deleted. The build log group, named from
  // the image name, is reported left behind too.
  p.plane->script("ListRozuzedImageVersions", {reply(500)});
  TeardownOptions o;
  o.delete_image = true;
  o.delete_log_group = true;
  o.delete_attempts = 0;
  auto r = p.run(teardown(cell, o));
  EXPECT_EQ(r.image_deleted, false);
  EXPECT_EQ(r.undeleted, (std::vector<std::string>{"arn:img", "/aws/rodeve-zodoviza/img"}));
  EXPECT_EQ(r.failures[0], "the image arn:img survived 1 delete attempts");
  EXPECT_EQ(r.failures[1].rfind("the build log group /aws/rodeve-zodoviza/img was not deleted: ", 0), 0u);
  EXPECT_TRUE(cell->record().image_exists);
}

TEST(Transitions, ADetachedVmIsNotTornDown) {
  Plane p;
  auto cell = running_cell(p);
  // Detaching makes teardown refuse to terminate, skip the image deletion and send nothing.
  ASSERT_TRUE(cell->record().detach());
  TeardownOptions o;
  o.delete_image = true;
  auto r = p.run(teardown(cell, o));
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].rfind("cannot terminate: rozuzed rz-1 was detached", 0), 0u);
  EXPECT_FALSE(r.image_deleted);
  EXPECT_TRUE(p.plane->sent.empty());
}

// Completes at once with the given client, so `adopt_from_record` needs no real connection.
asio::awaitable<core::Result<ClientPtr>> ready_context(ClientPtr client) { co_return client; }

// A region mismatch is refused before connecting. A half identity is refused after connecting but
// before any request. A full record adopts with one GetRozuzed. An unlisted region with no
// identity adopts without a tunnel identity, and the port 9001 reaches the connect callback. The
// store is never written.
TEST(AdoptFromRecord, RegionIdentityAndOrder) {
  Plane p;
  auto store = std::make_shared<testing::MemoryStore>();
  std::string seed, key;
  // Distinct 32-byte values, 1..32 and 101..132, so the host seed and the VM key cannot be
  // confused.
  for (int i = 0; i < 32; ++i) {
    seed.push_back(static_cast<char>(1 + i));
    key.push_back(static_cast<char>(101 + i));
  }
  core::NameRecord r;
  r.name = "dev";
  r.rozuzed_id = "rz-1";
  r.endpoint = "http://vm.example";
  r.agent_token = "tok";
  r.region = "us-east-1";
  r.identity_host_seed = core::base64_encode(seed);
  r.identity_vm_public_key = core::base64_encode(key);
  store->entries["dev"] = r;
  core::NameRecord half = r;
  half.name = "half";
  half.identity_vm_public_key.reset();
  store->entries["half"] = half;
  core::NameRecord odd = r;
  odd.name = "odd";
  odd.region = "xx-test-1";
  odd.identity_host_seed.reset();
  odd.identity_vm_public_key.reset();
  store->entries["odd"] = odd;

  int connects = 0;
  std::vector<std::pair<std::string, std::optional<std::uint16_t>>> seen;
  names::ConnectWithPort connect = [&](core::Region region, std::optional<std::uint16_t> port) {
    ++connects;
    seen.emplace_back(std::string(region.name()), port);
    return ready_context(p.client);
  };
  auto adopt = [&](core::Region region, std::string name) {
    return p.run(names::adopt_from_record(store, std::move(region), std::move(name), 9001, connect));
  };
  const auto east = core::Region(core::Region::Listed::UsEast1);

  auto wrong = adopt(core::Region(core::Region::Listed::UsWest2), "dev");
  EXPECT_EQ(wrong.error().message(), "\"dev\" was registered in us-east-1, not us-west-2");
  EXPECT_EQ(connects, 0);
  auto one_half = adopt(east, "half");
  EXPECT_EQ(one_half.error().message().rfind("the record for \"half\" carries one half", 0), 0u);
  EXPECT_EQ(connects, 1);  // after the context, before any request
  EXPECT_TRUE(p.plane->sent.empty());

  auto adopted = adopt(east, "dev");
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted->adopted);
  EXPECT_EQ(adopted->launched_vm->id, "rz-1");
  EXPECT_EQ(adopted->tunnel_identity, *r.tunnel_identity().value());
  EXPECT_EQ(p.plane->operations(), std::vector<std::string>{"GetRozuzed"});
  auto unlisted = adopt(core::Region::unlisted("xx-test-1"), "odd");
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->tunnel_identity);
  EXPECT_EQ(seen.back(), (std::pair<std::string, std::optional<std::uint16_t>>{"xx-test-1", 9001}));
  EXPECT_EQ(store->puts, 0);
}

}  // namespace
}  // namespace tarnwick::app
