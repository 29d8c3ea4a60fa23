/*
 * Table-driven tests for the launch request: validation order and refusal texts, the exact JSON
 * body, connector posture, the run-hook payload ceiling, client-token formation and saturating
 * duration sums. Almost every case starts from `base()`, a request that builds cleanly, and
 * changes one thing. A refusal can then be traced to that one change. Results are compared as
 * message prefixes with `rfind(prefix, 0) == 0`. Validation is reached through
 * `RunRozuzedRequest::build`, which the body test also needs, since `body` takes the value `build`
 * returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/sandbox/launch_request.hpp"

namespace tarnwick::app {
namespace {

using core::ConnectorKind;

// Dereferenced without a check, so the test assumes this listed region name always parses.
const core::Region kRegion = *core::Region::parse("us-east-1");
// A well-formed customer connector in the same region as `kRegion`, so it passes every connector
// check. The version and suffix rows append to it to make near-miss variants.
const std::string kArn = "arn:aws:lambda:us-east-1:123456789012:network-connector:vpc_out-1";
// The shared start of every malformed-connector refusal. Rows compare only this prefix, so the
// format hint after the region is not pinned, except in the "other region" row.
constexpr const char* kCustomerPrefix =
    "egressNetworkConnectors requires a customer-managed Lambda network connector ARN in ";

// A request that passes `build`, so each table row's result depends only on its own edit.
RunRozuzedRequest base() {
  RunRozuzedRequest r;
  r.image_identifier = "arn:aws:lambda:us-east-1:123456789012:rozuzed-image:img";
  // With no egress and no shell this yields ALL_INGRESS alone and no egress member, as the first
  // row of `ConnectorsAndBody` shows.
  r.connectors = RunRozuzedRequest::connectors_for(false, false);
  r.run_hook_payload = R"({"agent_token":"t"})";
  // 22 printable characters without spaces, inside the accepted 1..128 range.
  r.client_token = "run-x-0011223344556677";
  return r;
}

// Returns the literal "passed" on success, so accepting rows and refusing rows share one prefix
// comparison. On refusal it also requires the `InvalidArg` kind.
std::string refusal(const RunRozuzedRequest& r) {
  auto got = r.build(kRegion);
  if (got) return "passed";
  // `EXPECT_EQ` records a failure but lets the helper go on and return the message, so the caller
  // still reports which row broke.
  EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidArg);
  return got.error().message();
}

// Boundary rows pin each limit from both sides. 128 is accepted and 129 refused. '!' (0x21, the
// lowest printable non-space) passes, while space and DEL fail. 28800 is accepted and 28801
// refused. Idle 59 fails and idle 60 passes, even with suspended 0. Versions ":0" and ":01" fail
// and ":10" passes. Ten customer connectors pass and eleven fail. The ordering rows show that the
// client token is checked before the image. They also show that each connector entry is checked
// before the list count: eleven entries with a bad last one report the format error, not the
// count.
TEST(LaunchRequest, ChecksInOrderWithTheirTexts) {
  struct Row {
    const char* name;
    // A captureless lambda converts to this plain function pointer, which lets the rows sit in an
    // aggregate array.
    void (*edit)(RunRozuzedRequest&);
    // A prefix of the expected message, or "passed".
    std::string starts;
  } rows[] = {
      {"token 128", [](RunRozuzedRequest& r) { r.client_token = std::string(128, '!'); }, "passed"},
      {"token 129", [](RunRozuzedRequest& r) { r.client_token = std::string(129, 'a'); },
       "client_token must contain 1..=128 printable ASCII characters without whitespace"},
      {"token space", [](RunRozuzedRequest& r) { r.client_token = "a b"; }, "client_token must contain"},
      {"token DEL", [](RunRozuzedRequest& r) { r.client_token = "a\x7f"; }, "client_token must contain"},
      {"token empty", [](RunRozuzedRequest& r) { r.client_token = ""; }, "client_token must contain"},
      {"token before image", [](RunRozuzedRequest& r) { r.client_token = ""; r.image_identifier = ""; },
       "client_token must contain"},
      {"image dot", [](RunRozuzedRequest& r) { r.image_identifier = ".."; }, "imageIdentifier"},
      {"duration 28800", [](RunRozuzedRequest& r) { r.maximum_duration_in_seconds = 28800; }, "passed"},
      {"duration 28801", [](RunRozuzedRequest& r) { r.maximum_duration_in_seconds = 28801; },
       "maximumDurationInSeconds=28801 is outside the accepted range 1..28800 (service model 2025-09-09) \u2014 "
       "28800 seconds is eight hours, the hard ceiling on any one VM's life. A longer session needs a second VM, "
       "not a larger number."},
      {"duration 0", [](RunRozuzedRequest& r) { r.maximum_duration_in_seconds = 0; }, "maximumDurationInSeconds=0 "},
      {"idle 59", [](RunRozuzedRequest& r) { r.max_idle_duration_seconds = 59; },
       "idlePolicy.maxIdleDurationSeconds=59 is under the minimum of 60 (service model 2025-09-09)."},
      {"idle 60, suspended 0", [](RunRozuzedRequest& r) { r.max_idle_duration_seconds = 60; r.suspended_duration_seconds = 0; },
       "passed"},
      {"cloudwatch no group", [](RunRozuzedRequest& r) { r.logging = core::LoggingCloudWatch{}; },
       "per-VM CloudWatch logging needs a logGroup; pass a group name or disable logging"},
      {"all with http", [](RunRozuzedRequest& r) { r.connectors = {ConnectorKind::AllIngress, ConnectorKind::HttpIngress}; },
       "ALL_INGRESS cannot be combined with other ingress connectors"},
      {"shell alone", [](RunRozuzedRequest& r) { r.connectors = {ConnectorKind::ShellIngress}; },
       "SHELL_INGRESS was requested without HTTP_INGRESS."},
      {"managed and customer egress",
       [](RunRozuzedRequest& r) { r.connectors = RunRozuzedRequest::connectors_for(true, false); r.egress_network_connectors = {kArn}; },
       "INTERNET_EGRESS cannot be combined with customer-managed egress connectors: choose managed internet egress or VPC routing"},
      {"other region", [](RunRozuzedRequest& r) { r.egress_network_connectors = {"arn:aws:lambda:eu-west-1:123456789012:network-connector:x"}; },
       std::string(kCustomerPrefix) + "us-east-1 (arn:aws:lambda:us-east-1:<12-digit-account>:network-connector:<id>[:<version>]);"},
      {"version 0", [](RunRozuzedRequest& r) { r.egress_network_connectors = {kArn + ":0"}; }, kCustomerPrefix},
      {"version 01", [](RunRozuzedRequest& r) { r.egress_network_connectors = {kArn + ":01"}; }, kCustomerPrefix},
      {"version 10", [](RunRozuzedRequest& r) { r.egress_network_connectors = {kArn + ":10"}; }, "passed"},
      {"id dot", [](RunRozuzedRequest& r) { r.egress_network_connectors = {kArn + ".x"}; }, kCustomerPrefix},
      {"extra field", [](RunRozuzedRequest& r) { r.egress_network_connectors = {kArn + ":1:2"}; }, kCustomerPrefix},
      {"short account", [](RunRozuzedRequest& r) { r.egress_network_connectors = {"arn:aws:lambda:us-east-1:12345678901:network-connector:x"}; },
       kCustomerPrefix},
      {"ten customer", [](RunRozuzedRequest& r) { r.egress_network_connectors.assign(10, kArn); }, "passed"},
      {"eleven customer", [](RunRozuzedRequest& r) { r.egress_network_connectors.assign(11, kArn); },
       "egressNetworkConnectors has 11 network connectors, over the NetworkConnectorList ceiling of 10 (service model 2025-09-09)."},
      {"eleven, the bad one last", [](RunRozuzedRequest& r) { r.egress_network_connectors.assign(10, kArn); r.egress_network_connectors.push_back("x"); },
       kCustomerPrefix},
  };
  // Each row gets a fresh request, so edits never leak between rows.
  for (const auto& row : rows) {
    auto r = base();
    row.edit(r);
    const auto got = refusal(r);
    // The row name and the actual text are streamed on failure, because a bare prefix mismatch
    // would not show which case broke.
    EXPECT_EQ(got.rfind(row.starts, 0), 0u) << row.name << ": " << got;
  }
}

// Covers all four combinations of `connectors_for`. Shell swaps ALL_INGRESS for HTTP_INGRESS plus
// SHELL_INGRESS, and egress adds the managed INTERNET_EGRESS connector. The test then pins the
// exact member order of the serialized body.
TEST(LaunchRequest, ConnectorsAndBody) {
  struct Row {
    bool egress, shell;
    const char* ingress;
    // `nullptr` means the body must omit `egressNetworkConnectors` entirely, rather than send an
    // empty list.
    const char* egress_member;
  } rows[] = {
      {false, false, R"(["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:ALL_INGRESS"])", nullptr},
      {false, true,
       R"(["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:HTTP_INGRESS","arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:SHELL_INGRESS"])",
       nullptr},
      {true, false, R"(["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:ALL_INGRESS"])",
       R"(["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS"])"},
      {true, true,
       R"(["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:HTTP_INGRESS","arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:SHELL_INGRESS"])",
       R"(["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS"])"},
  };
  for (const auto& row : rows) {
    auto r = base();
    r.connectors = RunRozuzedRequest::connectors_for(row.egress, row.shell);
    // `body` takes the value `build` returns, so an invalid request can never reach serialization.
    auto v = r.build(kRegion);
    ASSERT_TRUE(v) << v.error().message();
    auto body = r.body(*v);
    ASSERT_TRUE(body);
    // Fixed order: imageIdentifier, ingressNetworkConnectors, optional egressNetworkConnectors,
    // idlePolicy, maximumDurationInSeconds, runHookPayload, clientToken.
    std::string expected = std::string(R"({"imageIdentifier":"arn:aws:lambda:us-east-1:123456789012:rozuzed-image:img",)") +
                           R"("ingressNetworkConnectors":)" + row.ingress;
    if (row.egress_member) expected += std::string(R"(,"egressNetworkConnectors":)") + row.egress_member;
    // 600/600/false and 3600 are the defaults, since `base()` sets none of them. `runHookPayload`
    // is carried as an escaped JSON string, not a nested object.
    expected += R"(,"idlePolicy":{"maxIdleDurationSeconds":600,"suspendedDurationSeconds":600,"autoResumeEnabled":false},)"
                R"("maximumDurationInSeconds":3600,"runHookPayload":"{\"agent_token\":\"t\"}","clientToken":"run-x-0011223344556677"})";
    EXPECT_EQ(*body, expected);
  }
  // Every optional member, in its place.
  auto r = base();
  // Setting every optional member shows where each lands. imageVersion follows imageIdentifier,
  // executionRoleArn precedes the ingress list, and logging sits between runHookPayload and
  // clientToken.
  r.image_version = "3";
  r.execution_role_arn = "arn:aws:iam::123456789012:role/run";
  // A stream name is given here, so the body includes `logStream` next to `logGroup`.
  r.logging = core::LoggingCloudWatch{"grp", std::string("st")};
  r.auto_resume_enabled = true;
  auto v = r.build(kRegion);
  ASSERT_TRUE(v) << v.error().message();
  auto body = r.body(*v);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"imageIdentifier":"arn:aws:lambda:us-east-1:123456789012:rozuzed-image:img","imageVersion":"3",)"
            R"("executionRoleArn":"arn:aws:iam::123456789012:role/run",)"
            R"("ingressNetworkConnectors":["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:ALL_INGRESS"],)"
            R"("idlePolicy":{"maxIdleDurationSeconds":600,"suspendedDurationSeconds":600,"autoResumeEnabled":true},)"
            R"("maximumDurationInSeconds":3600,"runHookPayload":"{\"agent_token\":\"t\"}",)"
            R"("logging":{"cloudWatch":{"logGroup":"grp","logStream":"st"}},"clientToken":"run-x-0011223344556677"})");
}

// Argument order is egress, the customer list, deny_egress and an optional region. With no list,
// plain launch is "unsealed", egress is "open" and deny_egress is "best-effort". A customer list
// without egress also reports "unsealed".
TEST(LaunchRequest, CheckConnectorsAndPosture) {
  const std::vector<std::string> none;
  const std::vector<std::string> one{kArn};
  EXPECT_EQ(*check_connectors(false, none, false, nullptr), "unsealed");
  EXPECT_EQ(*check_connectors(true, none, false, nullptr), "open");
  EXPECT_EQ(*check_connectors(false, none, true, nullptr), "best-effort");
  EXPECT_EQ(*check_connectors(false, one, false, nullptr), "unsealed");
  // Passing the region adds a region match, which a same-region ARN still passes.
  EXPECT_EQ(*check_connectors(false, one, false, &kRegion), "unsealed");
  auto both = check_connectors(true, one, true, nullptr);
  ASSERT_FALSE(both);  // opposite flags refused before the list is looked at
  EXPECT_EQ(both.error().message().rfind("egress and deny_egress ask for opposite things", 0), 0u);
  // Managed egress with a customer list is refused even when deny_egress is off.
  EXPECT_EQ(check_connectors(true, one, false, nullptr).error().message().rfind("INTERNET_EGRESS cannot", 0), 0u);
  // An upper-case region is malformed on its own, even with no region given. The message then
  // shows the `<region>` placeholder instead of a concrete region.
  const std::vector<std::string> upper{"arn:aws:lambda:US-EAST-1:123456789012:network-connector:x"};
  EXPECT_EQ(check_connectors(false, upper, false, nullptr).error().message(),
            std::string(kCustomerPrefix) +
                "<region> (arn:aws:lambda:<region>:<12-digit-account>:network-connector:<id>[:<version>]); create "
                "the VPC egress connector in the core Lambda service first, then pass its ARN.");
  const std::vector<std::string> eu{"arn:aws:lambda:eu-west-1:123456789012:network-connector:x"};
  // With a null region any well-formed region is accepted. Only the `&kRegion` call on the next
  // line rejects eu-west-1.
  EXPECT_TRUE(check_connectors(false, eu, false, nullptr));
  EXPECT_NE(check_connectors(false, eu, false, &kRegion).error().message().find("in us-east-1 "), std::string::npos);
  // Eleven valid entries isolate the count check from the format check.
  const std::vector<std::string> eleven(11, kArn);
  EXPECT_EQ(check_connectors(false, eleven, false, nullptr).error().message(),
            "egressNetworkConnectors has 11 network connectors, over the NetworkConnectorList ceiling of 10 (service model 2025-09-09).");
}

// The ceiling is inclusive: exactly 4096 bytes is accepted, and 4097 is refused. The token is
// padded by `4096 - base_len` so the serialized size lands exactly on the limit.
TEST(LaunchRequest, PayloadCeiling) {
  RunHookPayload p;
  p.agent_token = std::string(64, 'a');
  auto base_len = serialize_run_hook_payload(p)->size();
  p.agent_token += std::string(4096 - base_len, 'b');
  auto exact = serialize_run_hook_payload(p);
  ASSERT_EQ(exact->size(), 4096u);
  EXPECT_TRUE(check_run_hook_payload(*exact, p.agent_token, p.env));
  p.agent_token += "c";
  auto over = serialize_run_hook_payload(p);
  auto refused = check_run_hook_payload(*over, p.agent_token, p.env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("runHookPayload is 4097 bytes, over the ceiling of 4096 (service model 2025-09-09, measured", 0), 0u);
  // With an empty env the refusal carries no env breakdown.
  EXPECT_EQ(refused.error().message().find("launch env"), std::string::npos);

  // A 5000-byte env variable alone pushes the payload over the ceiling, so the refusal must
  // attribute bytes to the env.
  RunHookPayload q;
  q.agent_token = "tok";
  q.env = {{"A", std::string(5000, 'x')}, {"B", "1"}};
  q.identity_seed_b64 = "c2VlZA==";
  q.identity_host_public_key_b64 = "a2V5";
  auto text = serialize_run_hook_payload(q);
  ASSERT_TRUE(text);
  // Members are serialized in the order agent_token, env, identity_seed, identity_host_public_key.
  EXPECT_EQ(text->rfind(R"({"agent_token":"tok","env":{"A":")", 0), 0u);
  EXPECT_TRUE(text->ends_with(R"("B":"1"},"identity_seed":"c2VlZA==","identity_host_public_key":"a2V5"})"));
  auto wrapped = check_run_hook_payload(*text, q.agent_token, q.env);
  ASSERT_FALSE(wrapped);
  const auto env_bytes = env_payload_bytes(q.agent_token, q.env);
  // The env share runs from the leading comma through the closing brace. Here that is 13 bytes for
  // `,"env":{"A":"`, plus 5000, plus 10 for `","B":"1"}`, giving 5023.
  EXPECT_EQ(env_bytes, std::string(R"(,"env":{"A":")").size() + 5000 + std::string(R"(","B":"1"})").size());
  EXPECT_NE(wrapped.error().message().find(fmt::format(
                " The launch env contributed {} of those bytes across 2 variable(s); the payload's other {} are the token",
                env_bytes, text->size() - env_bytes)),
            std::string::npos);

  RunHookPayload bad;
  // A lone 0xff byte is not valid UTF-8, so JSON serialization fails and reports the `Unexpected`
  // kind, not `InvalidArg`.
  bad.agent_token = "\xff";
  auto unser = serialize_run_hook_payload(bad);
  ASSERT_FALSE(unser);
  EXPECT_EQ(unser.error().kind(), core::ErrorKind::Unexpected);
  EXPECT_EQ(unser.error().message().rfind("could not serialize the run-hook payload: ", 0), 0u);
}

// The token has the form prefix, "-", label, "-", then the 8 bytes as 16 lower-case hex digits. An
// empty label leaves a double dash.
TEST(LaunchRequest, ClientTokensAndSums) {
  const std::array<std::uint8_t, 8> bytes{0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x99, 0xff};
  EXPECT_EQ(client_token_for("run", "", bytes), "run--0001abcdef1099ff");
  EXPECT_EQ(client_token_for("create", "img", bytes), "create-img-0001abcdef1099ff");
  std::string label(100, 'a');
  // A label over 64 bytes keeps its last 64 bytes.
  EXPECT_EQ(client_token_for("run", label, bytes), "run-" + std::string(64, 'a') + "-0001abcdef1099ff");
  // Byte 36 falls inside a two-byte character: the label starts at the next character.
  label = std::string(35, 'a') + "\xc3\xbc" + std::string(63, 'z');
  ASSERT_EQ(label.size(), 100u);
  // The last 64 bytes would start on the second byte of the two-byte character. Trimming moves to
  // the next character boundary, leaving the 63 'z' bytes.
  EXPECT_EQ(client_token_for("run", label, bytes), "run-" + std::string(63, 'z') + "-0001abcdef1099ff");

  // Nanoseconds carry: 0.6 s plus 0.5 s is 1.1 s, so 1 + 2 + 1 = 4 s with 100 ms left over.
  EXPECT_EQ(duration_checked_add({1, 600'000'000}, {2, 500'000'000}), (core::TimeSpan{4, 100'000'000}));
  // Seconds overflow saturates to the largest representable span instead of wrapping.
  EXPECT_EQ(duration_checked_add({UINT64_MAX, 0}, {1, 0}), (core::TimeSpan{UINT64_MAX, 999'999'999}));
  // A carry out of the nanoseconds that would overflow the seconds saturates the same way.
  EXPECT_EQ(duration_checked_add({UINT64_MAX, 600'000'000}, {0, 500'000'000}), (core::TimeSpan{UINT64_MAX, 999'999'999}));
}

}  // namespace
}  // namespace tarnwick::app
