// The control-plane client against a scripted transport and a virtual clock.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/control/aws_calls.hpp"
#include "app/control/image_admin.hpp"
#include "app/control/lifecycle.hpp"
#include "app/control/operations.hpp"
#include "app/control/paths.hpp"
#include "app/control/proxy_token.hpp"
#include "app/control/retry.hpp"
#include "core/timeout_error.hpp"
#include "support/io_driver.hpp"
#include "support/scripted_transport.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::TimeSpan;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

using test_support::reply;
using test_support::ScriptedTransport;
using test_support::VirtualClock;

// Entropy port with fixed output, so two harnesses built the same way draw the same retry jitter;
// fill sets every byte to one constant and never fails.
class FixedEntropy final : public EntropyPort {
 public:
  std::string debug() const override { return "FixedEntropy"; }
  core::Result<void> fill(std::span<std::uint8_t> out) const override {
    for (auto& b : out) b = 0x5a;
    return {};
  }
  // Returns a fixed value, so any seeding taken from it repeats identically across harnesses.
  core::Result<std::array<std::uint8_t, 32>> seed32() const override { return std::array<std::uint8_t, 32>{}; }
};

// Builds a GetRozuzed-style JSON body. `extra` is spliced inside the object just before its
// closing brace, so it must begin with a comma, as in R"(,"stateReason":"idle")". Doubled braces
// are fmt's escape for literal braces.
std::string vm_body(std::string_view id, std::string_view state, std::string_view extra = "") {
  return fmt::format(R"({{"rozuzedId":"{}","state":"{}","endpoint":"https://e","imageArn":"arn:i","imageVersion":"1"{}}})",
                     id, state, extra);
}

// Each test builds its own Harness, so sent requests and recorded sleeps never leak between cases.
struct Harness {
  template <class T>
  T run(asio::awaitable<T> op) {
    // Drives the coroutine to completion; waits go through the virtual clock, which records each
    // sleep in `sleeps` for the tests to compare.
    return test_support::run_to_end(std::move(op));
  }
  // States answered by GetRozuzed, one per call; the last one stays.
  void states(std::vector<std::string> list) {
    // Every listed state becomes a 200 answer for the same id rz-1. For example, {"PENDING"} alone
    // answers PENDING on every poll.
    std::deque<ScriptedTransport::Answer> answers;
    for (const auto& s : list) answers.push_back(reply(200, vm_body("rz-1", s)));
    transport->script("GetRozuzed", std::move(answers));
  }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  // The transport shares the harness clock, so each entry in `sent` carries the virtual time `at`
  // when it was sent.
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(clock);
  // The final 9000 is the port that mint_agent later names, both in its token request body and in
  // the X-aws-proxy-port header it returns.
  ClientPtr client = std::make_shared<ControlPlaneClient>(ControlPlaneClient{
      core::Region(core::Region::Listed::UsEast1), transport, clock, std::make_shared<FixedEntropy>(), nullptr, 9000});
};

// ----- retry policy and send_control_request -------------------------------------------------

TEST(RetryPolicy, FiveDelaysGrowingFrom200msWithJitterWithinBounds) {
  // The seeds include 0 and the all-ones value to cover both ends of the seed range. Each retry i
  // must fall in [200ms·2^i, 400ms·2^i): 200–400, 400–800, 800–1600, 1600–3200, then 3200–6400 ms.
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    RetryPolicy policy(seed);
    nanoseconds base = milliseconds(200);
    for (int i = 0; i < 5; ++i) {
      auto d = policy.next_delay();
      ASSERT_TRUE(d);
      EXPECT_GE(*d, base) << "seed " << seed << " retry " << i;
      EXPECT_LT(*d, base * 2) << "seed " << seed << " retry " << i;
      base *= 2;
    }
    // After five delays the policy is exhausted and returns an empty optional. That caps a request
    // at six attempts in total.
    EXPECT_FALSE(policy.next_delay());
  }
}

// A loose statistical check. Every draw must lie in [0, 1), and the mean of 10000 draws must be
// within 0.02 of 0.5. It catches constant or badly skewed output, not subtle bias.
TEST(RetryPolicy, JitterDrawsAreUniformishInZeroToOne) {
  RetryPolicy policy(7);
  double sum = 0;
  for (int i = 0; i < 10000; ++i) {
    double r = policy.next_unit();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    sum += r;
  }
  EXPECT_NEAR(sum / 10000, 0.5, 0.02);
}

// Every attempt gets 429. The initial send plus five retries gives six sends and five sleeps, each
// inside the same doubling bands as the policy test. The returned error is the classification of
// the last 429.
TEST(SendControlRequest, ThrottledSixTimesThenReturnedWithDelaysOnTheClock) {
  Harness h;
  // `respond` answers every request, whatever its operation or path.
  h.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> { return reply(429, "{}"); };
  // The fields in order are path, optional body (absent here), operation name and method.
  ControlRequest request{"/2025-09-09/rorozodu/x", std::nullopt, "GetRozuzed", Method::Get};
  auto r = h.run(send_control_request(h.client, request));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Retryable);
  EXPECT_EQ(r.error().message(),
            "GetRozuzed failed with HTTP 429: the service sent no message. ThrottlingException — retry the identical "
            "request.");
  ASSERT_EQ(h.transport->sent.size(), 6u);
  ASSERT_EQ(h.clock->sleeps.size(), 5u);
  nanoseconds base = milliseconds(200);
  for (auto d : h.clock->sleeps) {
    EXPECT_GE(d, base);
    EXPECT_LT(d, base * 2);
    base *= 2;
  }
  // The same seed gives the same delays: the policy draws from the context's entropy.
  Harness again;
  again.transport->respond = h.transport->respond;
  std::ignore = again.run(send_control_request(again.client, request));
  EXPECT_EQ(again.clock->sleeps, h.clock->sleeps);
}

// The first attempt fails in the transport with a Retryable error. The second gets a 500, which
// classification also marks Retryable. The third gets 202, which is returned as success.
TEST(SendControlRequest, RetriesOnlyRetryableErrorsAndCopiesTheRequestPerAttempt) {
  Harness h;
  int n = 0;
  h.transport->respond = [&n](const ControlRequest&) -> core::Result<ControlResponse> {
    if (n++ == 0) return core::fail(core::Error::make(ErrorKind::Retryable, "connection reset"));
    if (n == 2) return reply(500, R"({"message":"boom"})");
    return reply(202, "accepted");
  };
  auto request = ControlRequest::post_empty("/p", "SuspendRozuzed");
  auto r = h.run(send_control_request(h.client, request));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  // Three sends. Each one still carries the "{}" body and POST method, so the request is not
  // consumed by an earlier attempt.
  ASSERT_EQ(h.transport->sent.size(), 3u);
  for (const auto& s : h.transport->sent) {
    EXPECT_EQ(s.body, "{}");
    EXPECT_EQ(s.method, Method::Post);
  }
}

// A 404 classifies as Platform, which is not retried. There is exactly one send and the clock
// records no sleep.
TEST(SendControlRequest, ARefusalThatIsNotRetryableIsAnsweredAtOnce) {
  auto request = ControlRequest::post_empty("/p", "SuspendRozuzed");
  Harness denied;
  denied.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> {
    return reply(404, "not json");
  };
  auto d = denied.run(send_control_request(denied.client, request));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::Platform);
  EXPECT_EQ(denied.transport->sent.size(), 1u);
  EXPECT_TRUE(denied.clock->sleeps.empty());
}

// A transport-level Credentials error is returned unchanged, with its own message and no HTTP
// prefix, after a single send.
TEST(SendControlRequest, ACredentialFailureIsAnsweredAtOnce) {
  auto request = ControlRequest::post_empty("/p", "SuspendRozuzed");
  Harness creds;
  creds.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> {
    return core::fail(core::Error::make(ErrorKind::Credentials, "no identity"));
  };
  auto c = creds.run(send_control_request(creds.client, request));
  EXPECT_EQ(c.error().message(), "no identity");
  EXPECT_EQ(creds.transport->sent.size(), 1u);
}

// ----- classification -------------------------------------------------------------------

TEST(ClassifyServiceError, EveryRowOfTheTable) {
  // The explanation given to any status outside the declared set, whatever the body says.
  const std::string unmodeled =
      "an unmodeled status: the service model declares 400, 402, 403, 404, 409, 429, and 500 for these operations.";
  // `type` is the error-type header value passed to reply. An empty `explanation` means only the
  // message prefix is compared.
  struct Row {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> type;
    ErrorKind kind;
    std::string said;
    std::string explanation;  // empty: checked separately
  };
  // The rows show several behaviours. Messages are trimmed, and a blank or null message counts as
  // none. A non-JSON body has no message. An array body supplies its first element as the message.
  // Quotes inside the message are re-escaped in the text. Duplicate keys and a numeric message
  // yield no message. A header exactly equal to ThrottlingException overrides the status and makes
  // the error Retryable; a lowercase header does not. Unlisted statuses (301, 401, 405, 410, 428,
  // 430, 499) are Platform with the unmodeled text.
  const std::vector<Row> rows = {
      {402, R"({"message":"quota"})", {}, ErrorKind::Platform, "the service said \"quota\"",
       "ServiceQuotaExceededException — an account limit, not a request defect."},
      {403, R"({"message":" denied \n"})", {}, ErrorKind::Credentials, "the service said \"denied\"",
       "AccessDeniedException, with a message — so this is a genuine denial rather than the null-message region "
       "trap."},
      {403, R"({"message":"   "})", {}, ErrorKind::Credentials, "the service sent no message",
       "AccessDeniedException with an empty or null message field. Measured 2026-08-07: this is the signature of a "
       "region that does not carry RorozODu, and it is indistinguishable from a genuine IAM denial except that a "
       "real denial names the principal and the action (docs/PLATFORM.md, 'Calling an unpriced region returns "
       "AccessDeniedException with a null message'). Check the region before the policy."},
      {403, R"({"message":null})", {}, ErrorKind::Credentials, "the service sent no message", ""},
      {404, "<html>", {}, ErrorKind::Platform, "the service sent no message",
       "ResourceNotFoundException — the image or RozuzED does not exist."},
      {409, R"(["in use",null,null,null,null])", {}, ErrorKind::Platform, "the service said \"in use\"",
       "ConflictException — the resource is in a state that forbids this call. An image in CREATING refuses "
       "deletion, which is why teardown retries."},
      {429, "", {}, ErrorKind::Retryable, "the service sent no message",
       "ThrottlingException — retry the identical request."},
      {500, R"({"message":"a\"b"})", {}, ErrorKind::Retryable, "the service said \"a\\\"b\"",
       "InternalServerException — a service fault, retry the identical request."},
      {503, R"({"message":"x","message":"y"})", {}, ErrorKind::Retryable, "the service sent no message",
       "InternalServerException — a service fault, retry the identical request."},
      {400, R"({"message":"slow"})", "ThrottlingException", ErrorKind::Retryable, "the service said \"slow\"",
       "ThrottlingException, named by the x-amzn-ErrorType header on an HTTP 400 — retry the identical request."},
      {404, "{}", "ThrottlingException", ErrorKind::Retryable, "the service sent no message",
       "ThrottlingException, named by the x-amzn-ErrorType header on an HTTP 404 — retry the identical request."},
      {404, "{}", "throttlingexception", ErrorKind::Platform, "the service sent no message",
       "ResourceNotFoundException — the image or RozuzED does not exist."},
      {301, "{}", {}, ErrorKind::Platform, "the service sent no message", unmodeled},
      {401, "{}", {}, ErrorKind::Platform, "the service sent no message", unmodeled},
      {405, "{}", {}, ErrorKind::Platform, "the service sent no message", unmodeled},
      {410, "{}", {}, ErrorKind::Platform, "the service sent no message", unmodeled},
      {428, "{}", {}, ErrorKind::Platform, "the service sent no message", unmodeled},
      {430, "{}", {}, ErrorKind::Platform, "the service sent no message", unmodeled},
      {499, R"({"message":1})", {}, ErrorKind::Platform, "the service sent no message", unmodeled},
  };
  for (const auto& row : rows) {
    auto e = classify_service_error("GetRozuzed", reply(row.status, row.body, row.type));
    EXPECT_EQ(e.kind(), row.kind) << row.status << " " << row.body;
    // A classified HTTP error carries no wire kind and no source error. Only wrappers such as the
    // resume probe attach a source.
    EXPECT_FALSE(e.wire_kind());
    EXPECT_EQ(e.source(), nullptr);
    // Every message starts "<operation> failed with HTTP <status>: <what was said>. " and then the
    // explanation. For example: "GetRozuzed failed with HTTP 429: the service sent no message. ".
    auto prefix = fmt::format("GetRozuzed failed with HTTP {}: {}. ", row.status, row.said);
    EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
    if (!row.explanation.empty()) EXPECT_EQ(e.message(), prefix + row.explanation);
    // A 404 that names throttling is retried, not read as a missing resource.
    EXPECT_EQ(is_not_found(e, "GetRozuzed"), row.status == 404 && row.kind == ErrorKind::Platform) << row.status;
    // is_not_found compares against the operation name it is given. An error raised for GetRozuzed
    // never counts as not-found for GetRozuzedImage.
    EXPECT_FALSE(is_not_found(e, "GetRozuzedImage")) << row.status;
  }
}

// A 400 without a throttling header is a validation refusal, classified Platform. Its explanation
// is checked by prefix, suffix and one phrase from the middle, not as a whole.
TEST(ClassifyServiceError, AValidationRefusalSaysWhatIsCheckedLocally) {
  const std::string validation =
      "ValidationException — the service refused a value. Every constraint the pinned service model states on a "
      "member this client sends is checked locally before the call — min as well as max, pattern, and enum, because "
      "nothing else validates a request here: ";
  const std::string validation_end =
      ". So reaching this status means a constraint this client does not yet check, and closing it is a guard in "
      "crates/tarnwick-app/src/control plus a line in tools/check-model-drift.";
  auto e = classify_service_error("RunRozuzed", reply(400, R"({"message":"bad value"})"));
  EXPECT_EQ(e.kind(), ErrorKind::Platform);
  const std::string prefix = "RunRozuzed failed with HTTP 400: the service said \"bad value\". " + validation;
  EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
  EXPECT_TRUE(e.message().ends_with(validation_end)) << e.message();
  EXPECT_NE(e.message().find("own SigV4 signer and HTTP client"), std::string::npos);
}

TEST(ClassifyServiceError, ErrorTypeHeaderIsCutToTheBareName) {
  // The header value is cut in three steps. Anything from the first ':' is dropped. Then
  // everything through the first '#' is dropped. Then surrounding spaces are trimmed.
  EXPECT_EQ(cut_error_type("ThrottlingException"), "ThrottlingException");
  EXPECT_EQ(cut_error_type("ThrottlingException:http://internal/"), "ThrottlingException");
  EXPECT_EQ(cut_error_type("aws.protocols#ThrottlingException"), "ThrottlingException");
  // This shows the order matters: cutting at ':' first removes " text#x" before the '#' step,
  // leaving " ns#ThrottlingException " and finally "ThrottlingException".
  EXPECT_EQ(cut_error_type(" ns#ThrottlingException : text#x"), "ThrottlingException");
  // Only the first '#' is consumed, so "a#b#c" keeps "b#c".
  EXPECT_EQ(cut_error_type("a#b#c"), "b#c");
  EXPECT_EQ(cut_error_type(""), "");
  // A value that is not valid UTF-8 yields nullopt rather than a name.
  EXPECT_EQ(cut_error_type("bad \xff"), std::nullopt);
}

TEST(TimeoutError, RoundsToWholeSeconds) {
  // Fractional seconds are rounded to the nearest whole second, so 299.6 is reported as 300s.
  EXPECT_EQ(core::timeout_error("x", std::chrono::duration<double>(299.6)).message(),
            "x within 300s. This is a client-side deadline: nothing was cancelled, so the resource is in whatever "
            "state the service last reported.");
  auto e = core::timeout_error("y", std::chrono::duration<double>(1800));
  EXPECT_TRUE(e.message().starts_with("y within 1800s. "));
  EXPECT_EQ(e.kind(), ErrorKind::Timeout);
}

// ----- paths ----------------------------------------------------------------------------------

TEST(Paths, EveryValueIsPercentEncoded) {
  // Only unreserved characters pass unchanged: letters, digits, '~', '.', '-' and '_'. A '/'
  // inside a value becomes %2F, so it cannot split the path.
  EXPECT_EQ(rozuzed_path("a/b"), "/2025-09-09/rorozodu/a%2Fb");
  EXPECT_EQ(rozuzed_path("Az09~.-_"), "/2025-09-09/rorozodu/Az09~.-_");
  EXPECT_EQ(image_path("arn:aws:lambda:us-east-1:1:rozuzed-image/x"),
            "/2025-09-09/rozuzed-images/arn%3Aaws%3Alambda%3Aus-east-1%3A1%3Arozuzed-image%2Fx");
  EXPECT_EQ(image_version_path("i", "1 0"), "/2025-09-09/rozuzed-images/i/versions/1%200");
  EXPECT_EQ(image_builds_path("i", "1", std::nullopt), "/2025-09-09/rozuzed-images/i/versions/1/builds");
  // In query values '+' and '=' are encoded too (t+= becomes t%2B%3D). A space is always %20,
  // never '+'.
  EXPECT_EQ(image_builds_path("i", "1", "t+="), "/2025-09-09/rozuzed-images/i/versions/1/builds?nextToken=t%2B%3D");
  EXPECT_EQ(image_build_path("i", "1", "b/1"), "/2025-09-09/rozuzed-images/i/versions/1/builds/b%2F1");
  EXPECT_EQ(list_image_versions_page("i", std::nullopt), "/2025-09-09/rozuzed-images/i/versions");
  // Non-ASCII text is encoded byte by byte from its UTF-8 form: é becomes %C3%A9.
  EXPECT_EQ(list_image_versions_page("i", "é"), "/2025-09-09/rozuzed-images/i/versions?nextToken=%C3%A9");
  EXPECT_EQ(list_rorozodu_page(std::nullopt, std::nullopt, std::nullopt), "/2025-09-09/rorozodu");
  // Absent optional parameters are left out entirely. Present ones keep a fixed order:
  // imageIdentifier, imageVersion, then nextToken. For images, nameFilter comes before nextToken.
  EXPECT_EQ(list_rorozodu_page(std::nullopt, "3", "a+b"), "/2025-09-09/rorozodu?imageVersion=3&nextToken=a%2Bb");
  EXPECT_EQ(list_rorozodu_page("img", "3", std::nullopt), "/2025-09-09/rorozodu?imageIdentifier=img&imageVersion=3");
  EXPECT_EQ(list_images_page(std::nullopt, "t"), "/2025-09-09/rozuzed-images?nextToken=t");
  EXPECT_EQ(list_images_page("n", std::nullopt), "/2025-09-09/rozuzed-images?nameFilter=n");
  EXPECT_EQ(list_images_page("n x", "t"), "/2025-09-09/rozuzed-images?nameFilter=n%20x&nextToken=t");
  EXPECT_EQ(managed_images_path(), "/2025-09-09/managed-rozuzed-images");
  EXPECT_EQ(managed_image_versions_page("arn:aws:x", std::nullopt),
            "/2025-09-09/managed-rozuzed-images/arn%3Aaws%3Ax/versions");
  // File API paths encode the whole path value, leading slash included. The mode parameter is
  // omitted when it is nullopt.
  EXPECT_EQ(file_api_path("/workspace/a b.txt", "0644"), "/v1/fs/file?path=%2Fworkspace%2Fa%20b.txt&mode=0644");
  EXPECT_EQ(file_api_path("/x", std::nullopt), "/v1/fs/file?path=%2Fx");
  EXPECT_EQ(tar_download_path("/w d"), "/v1/fs/tar?path=%2Fw%20d");
}

TEST(Rozuzed, TimestampsOutOfRangeBecomeAbsent) {
  // A startedAt of -1 is out of range, and 1.5 is a fractional seconds value.
  auto wire = RozuzedResponseWire::read("GetRozuzed",
                                        reply(200, vm_body("rz", "RUNNING", R"(,"startedAt":-1,"terminatedAt":1.5)")));
  ASSERT_TRUE(wire);
  auto vm = rozuzed_record_from_wire(std::move(*wire));
  EXPECT_FALSE(vm.started_at);
  ASSERT_TRUE(vm.terminated_at);
  // Seconds and nanoseconds are split, so 1.5 becomes TimeSpan{1, 500'000'000}.
  EXPECT_EQ(*vm.terminated_at, (TimeSpan{1, 500'000'000}));
  // Values too large for the time range, and NaN, are dropped as absent rather than rejected.
  EXPECT_FALSE(timestamp_from_wire(1e30));
  EXPECT_FALSE(timestamp_from_wire(std::numeric_limits<double>::quiet_NaN()));
}

// ----- listings -------------------------------------------------------------------------------

TEST(Listing, PagesInOrderAndKeepsEachVmOnceWithItsLastContent) {
  Harness h;
  // Three pages in sequence. The first request has no token and returns a, b and the token "t 1".
  // The second request, with token t%201, returns c, a and an empty token. The third, sent with
  // "nextToken=", returns no items and no token, which ends the listing.
  h.transport->respond = [](const ControlRequest& r) -> core::Result<ControlResponse> {
    if (!r.path.contains("nextToken"))
      return reply(200, R"({"items":[{"rozuzedId":"a","state":"PENDING","imageArn":"i","imageVersion":"1"},)"
                        R"({"rozuzedId":"b","state":"RUNNING","imageArn":"i","imageVersion":"1"}],"nextToken":"t 1"})");
    if (r.path.ends_with("nextToken=t%201"))
      return reply(200, R"({"items":[{"rozuzedId":"c","state":"RUNNING","imageArn":"i","imageVersion":"1"},)"
                        R"({"rozuzedId":"a","state":"RUNNING","imageArn":"i","imageVersion":"1"}],"nextToken":""})");
    return reply(200, R"({"items":[]})");
  };
  auto r = h.run(list_rorozodu(h.client, std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error().message();
  // Three distinct ids. "a" keeps the position of its first appearance but takes its RUNNING state
  // from the later page.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].rozuzedId, "a");
  EXPECT_EQ((*r)[0].state, "RUNNING");
  EXPECT_EQ((*r)[1].rozuzedId, "b");
  EXPECT_EQ((*r)[2].rozuzedId, "c");
  ASSERT_EQ(h.transport->sent.size(), 3u);  // an empty token still counts as a token
  EXPECT_EQ(h.transport->sent[2].path, "/2025-09-09/rorozodu?nextToken=");

  // An empty image identifier is refused as InvalidArg before any request is sent.
  auto bad = h.run(list_rorozodu(h.client, std::string(), std::nullopt));
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArg);
  // A version containing whitespace is also refused locally. The send count stays at 3.
  auto ws = h.run(list_rorozodu(h.client, std::nullopt, std::string("3\n")));
  EXPECT_EQ(ws.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(h.transport->sent.size(), 3u);
}

TEST(Listing, APageThatRepeatsTheTokenJustSentEndsTheListing) {
  Harness h;
  // Every page answers the token "loop". The first request, sent without a token, gets "loop"
  // back, and the second request sends "loop" and gets it back again. That repeat stops paging
  // after two sends, and the whole listing fails.
  h.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> {
    return reply(200, R"({"items":[{"imageArn":"a","name":"n","state":"CREATED"}],"nextToken":"loop"})");
  };
  auto r = h.run(list_rozuzed_images(h.client, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
  EXPECT_EQ(r.error().message(),
            "ListRozuzedImages answered with the nextToken \"loop\" that its request had just sent, so paging would "
            "never end; the listing stops here and returns nothing. The service or a proxy in front of it repeated a "
            "page token; calling again starts over from the first page.");
  EXPECT_EQ(h.transport->sent.size(), 2u);
}

// A token that comes back later (not from the page it was sent to) is followed.
TEST(Listing, ATokenThatComesBackLaterIsFollowed) {
  Harness later;
  int n = 0;
  // Pages are served in call order: x, y, x, then a final page without a token. The repeat check
  // compares only against the token just sent, so x returning after y is followed, for four sends
  // in total.
  later.transport->respond = [&n](const ControlRequest&) -> core::Result<ControlResponse> {
    const char* pages[] = {R"({"items":[],"nextToken":"x"})", R"({"items":[],"nextToken":"y"})",
                           R"({"items":[],"nextToken":"x"})", R"({"items":[]})"};
    return reply(200, pages[n++]);
  };
  EXPECT_TRUE(later.run(list_rozuzed_images(later.client, std::nullopt)));
  EXPECT_EQ(later.transport->sent.size(), 4u);
}

TEST(Listing, AFailedPageDiscardsWhatWasGathered) {
  Harness h;
  // The first page succeeds and names a next token; the follow-up page gets 404. The whole call
  // fails with Platform, and the items from the first page are not returned.
  h.transport->respond = [](const ControlRequest& r) -> core::Result<ControlResponse> {
    if (!r.path.contains("nextToken")) return reply(200, R"({"items":[{"imageArn":"a","imageVersion":"1","createdAt":1}],"nextToken":"n"})");
    return reply(404, "{}");
  };
  auto r = h.run(list_managed_rozuzed_image_versions(h.client, "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
  // The managed image ARN is percent-encoded as a single path segment, ':' included.
  EXPECT_EQ(h.transport->sent[0].path,
            "/2025-09-09/managed-rozuzed-images/arn%3Aaws%3Alambda%3Aus-east-1%3Aaws%3Arozuzed-image%3Aal2023-1/versions");
}

TEST(Operations, MethodsBodiesAndPathSegmentChecks) {
  Harness h;
  // Every call gets 204 with an empty body.
  h.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> { return reply(204, ""); };
  EXPECT_TRUE(h.run(delete_rozuzed_image_version(h.client, "img", "2")));
  EXPECT_EQ(h.transport->sent.back().method, Method::Delete);
  EXPECT_EQ(h.transport->sent.back().path, "/2025-09-09/rozuzed-images/img/versions/2");
  // A DELETE carries no body at all, not an empty one.
  EXPECT_FALSE(h.transport->sent.back().body);
  // The path segments ".." and "." are refused locally, as is an empty identifier. None of the
  // three checks sends anything, so the count stays at the single DELETE.
  EXPECT_EQ(h.run(delete_rozuzed_image_version(h.client, "img", "..")).error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(h.run(get_rozuzed_image_build(h.client, "img", "1", ".")).error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(h.run(get_rozuzed_image(h.client, "")).error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(h.transport->sent.size(), 1u);
  std::ignore = h.run(update_rozuzed_image_version(h.client, "img", "2", core::ImageVersionStatus::Active));
  EXPECT_EQ(h.transport->sent.back().method, Method::Patch);
  // A status update is sent as PATCH with the status enum in its wire spelling.
  EXPECT_EQ(h.transport->sent.back().body, R"({"status":"ACTIVE"})");
  EXPECT_EQ(h.transport->sent.back().operation, "UpdateRozuzedImageVersion");
}

// ----- lifecycle and waits ------------------------------------------------------------------

TEST(WaitForState, AWantedFirstAnswerReturnsAfterOnePollAndNoSleep) {
  Harness h;
  h.states({"RUNNING"});
  // RUNNING is both wanted and a fail-on state here. The wanted match is taken first, so the wait
  // succeeds.
  auto r = h.run(wait_for_state(h.client, "rz-1", {"RUNNING"}, {"RUNNING"}, TimeSpan{300, 0}, TimeSpan{5, 0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "RUNNING");
  EXPECT_EQ(h.transport->sent.size(), 1u);
  EXPECT_TRUE(h.clock->sleeps.empty());
}

TEST(WaitForState, ZeroTimeOutMeansOnePoll) {
  Harness h;
  h.states({"PENDING"});
  // A zero time-out still polls once and never sleeps. The error names the wanted states as a
  // quoted list, plus the last state seen.
  auto r = h.run(wait_for_state(h.client, "rz-1", {"RUNNING"}, {}, TimeSpan{0, 0}, TimeSpan{5, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().message(),
            "rozuzed rz-1 never reached [\"RUNNING\"] (last state PENDING) within 0s. This is a client-side "
            "deadline: nothing was cancelled, so the resource is in whatever state the service last reported.");
  EXPECT_EQ(h.transport->sent.size(), 1u);
  EXPECT_TRUE(h.clock->sleeps.empty());
}

TEST(WaitForState, PollsEveryIntervalAndReportsTheElapsedTime) {
  Harness h;
  h.states({"PENDING"});
  // The time-out is 7s and the interval 5s. Polls happen at 0s and 5s, both still under 7s, and
  // then at 10s. The message reports the elapsed 10s, not the configured 7s.
  auto r = h.run(wait_for_state(h.client, "rz-1", {"RUNNING", "SUSPENDED"}, {"TERMINATED"}, TimeSpan{7, 0},
                                TimeSpan{5, 0}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "rozuzed rz-1 never reached [\"RUNNING\", \"SUSPENDED\"] (last state PENDING) within 10s."))
      << r.error().message();
  ASSERT_EQ(h.transport->sent.size(), 3u);
  EXPECT_EQ(h.transport->sent[0].at, nanoseconds(0));
  EXPECT_EQ(h.transport->sent[1].at, std::chrono::seconds(5));
  EXPECT_EQ(h.transport->sent[2].at, std::chrono::seconds(10));
}

// A poll interval longer than the time-out: one sleep, then the elapsed time is reported.
TEST(WaitForState, APollIntervalLongerThanTheTimeoutSleepsOnce) {
  Harness longer;
  longer.states({"PENDING"});
  // The full 30s interval is slept before the second poll, so the elapsed time reported is 30s.
  auto l = longer.run(wait_for_state(longer.client, "rz-1", {"RUNNING"}, {}, TimeSpan{1, 0}, TimeSpan{30, 0}));
  EXPECT_TRUE(l.error().message().contains("within 30s."));
  EXPECT_EQ(longer.clock->sleeps.size(), 1u);
}

TEST(WaitForState, AFailOnStateIsLaunchDied) {
  Harness h;
  // A shared counter makes the first poll answer PENDING and every later poll answer TERMINATED
  // with a stateReason.
  auto queue = std::make_shared<int>(0);
  h.transport->respond = [queue](const ControlRequest&) -> core::Result<ControlResponse> {
    if ((*queue)++ == 0) return reply(200, vm_body("rz-1", "PENDING"));
    return reply(200, vm_body("rz-1", "TERMINATED", R"(,"stateReason":"hook failed")"));
  };
  // Reaching a fail-on state before a wanted one gives LaunchDied, and the service's stateReason
  // is quoted in the message.
  auto r = h.run(wait_for_state(h.client, "rz-1", {"RUNNING"}, {"TERMINATED"}, TimeSpan{300, 0}, TimeSpan{5, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::LaunchDied);
  EXPECT_EQ(r.error().message(),
            "rozuzed rz-1 reached TERMINATED before [\"RUNNING\"]: hook failed. A VM that reaches a terminal state "
            "before RUNNING died during startup, and for a hook-serving daemon that almost always means a lifecycle "
            "hook failed — the stateReason above is the only evidence left, because the VM is gone (docs/PLATFORM.md, "
            "'RozuzED states, and terminal states reached before RUNNING').");
}

TEST(WaitForState, AServiceErrorEndsTheWaitAndAnEmptyIdSendsNothing) {
  Harness gone;
  // A 404 from GetRozuzed is a Platform error, so the wait ends after one poll with the classified
  // message and no retry.
  gone.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> { return reply(404, "{}"); };
  auto g = gone.run(wait_for_state(gone.client, "rz-1", {"RUNNING"}, {}, TimeSpan{300, 0}, TimeSpan{5, 0}));
  EXPECT_TRUE(g.error().message().starts_with("GetRozuzed failed with HTTP 404"));
  EXPECT_EQ(gone.transport->sent.size(), 1u);

  // An empty id is refused as InvalidArg before any poll, even with zero time-out and interval.
  auto noid = gone.run(wait_for_state(gone.client, "", {"RUNNING"}, {}, TimeSpan{0, 0}, TimeSpan{0, 0}));
  EXPECT_EQ(noid.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(gone.transport->sent.size(), 1u);
}

TEST(ResumeRozuzed, ARefusalIsProbedOnlyWhenItIsPlatform) {
  // ResumeRozuzed always gets the refusal status. Any other operation, which here is the
  // GetRozuzed probe, gets probe_body. The case returns the final error and checks how many
  // requests were sent.
  auto run_case = [](std::uint16_t refusal_status, std::string probe_body, std::size_t expected_requests) {
    Harness h;
    h.transport->respond = [refusal_status, probe_body](const ControlRequest& r) -> core::Result<ControlResponse> {
      if (r.operation == "ResumeRozuzed") return reply(refusal_status, R"({"message":"no"})");
      return reply(200, probe_body);
    };
    auto result = h.run(resume_rozuzed(h.client, "rz-1"));
    EXPECT_EQ(h.transport->sent.size(), expected_requests);
    return result.error();
  };
  // A Platform refusal (409) triggers one probe. A TERMINATED VM turns the error into WindowClosed
  // and keeps the original refusal as its source.
  auto closed = run_case(409, vm_body("rz-1", "TERMINATED"), 2);
  EXPECT_EQ(closed.kind(), ErrorKind::WindowClosed);
  EXPECT_EQ(closed.message(),
            "rozuzed rz-1 can't be resumed: the service refused ResumeRozuzed, and GetRozuzed reports the VM "
            "TERMINATED (no stateReason). A VM that has ended doesn't come back; launch a new one.");
  ASSERT_NE(closed.source(), nullptr);
  EXPECT_TRUE(closed.source()->text().starts_with("ResumeRozuzed failed with HTTP 409"));
  // A stateReason, when present, appears in parentheses after the state; without one the text
  // reads "(no stateReason)".
  auto reason = run_case(409, vm_body("rz-1", "TERMINATING", R"(,"stateReason":"idle")"), 2);
  EXPECT_TRUE(reason.message().contains("reports the VM TERMINATING (idle)."));
  // A probe that finds SUSPENDED leaves the error as Platform rather than WindowClosed.
  auto suspended = run_case(409, vm_body("rz-1", "SUSPENDED"), 2);
  EXPECT_EQ(suspended.kind(), ErrorKind::Platform);
  // A Credentials refusal (403) is returned without any probe, so only one request is sent.
  auto denied = run_case(403, vm_body("rz-1", "TERMINATED"), 1);
  EXPECT_EQ(denied.kind(), ErrorKind::Credentials);
}

// ----- proxy tokens -------------------------------------------------------------------------

TEST(ProxyToken, BodyIsByteExact) {
  std::vector<AllowedPort> one = {AllowedPort{AllowedPort::Port{9000}}};
  // The body always asks for a 60-minute expiry. Ports are serialized in the order given.
  EXPECT_EQ(*auth_token_body(one), R"({"expirationInMinutes":60,"allowedPorts":[{"port":9000}]})");
  // A Range becomes {"range":{startPort,endPort}}, AllPorts becomes an empty object, and Port
  // becomes {"port":n}.
  std::vector<AllowedPort> mixed = {AllowedPort{AllowedPort::Range{8000, 8100}}, AllowedPort{AllowedPort::AllPorts{}},
                                    AllowedPort{AllowedPort::Port{1}}};
  EXPECT_EQ(*auth_token_body(mixed),
            R"({"expirationInMinutes":60,"allowedPorts":[{"range":{"startPort":8000,"endPort":8100}},{"allPorts":{}},{"port":1}]})");
}

TEST(ProxyToken, ChecksRunInOrderBeforeAnyRequest) {
  Harness h;
  // Checks run in a fixed order. The empty identifier is reported first, and its message starts
  // with that field's name. An empty port list comes next, as a Precondition.
  auto empty_id = h.run(create_auth_token(h.client, "", {}));
  EXPECT_EQ(empty_id.error().kind(), ErrorKind::InvalidArg);
  EXPECT_TRUE(empty_id.error().message().starts_with("rozuzedIdentifier"));
  auto none = h.run(create_auth_token(h.client, "rz-1", {}));
  EXPECT_EQ(none.error().kind(), ErrorKind::Precondition);
  // A zero port is rejected even when valid ports surround it, and the message names
  // allowedPorts[].port.
  std::vector<AllowedPort> zero = {AllowedPort{AllowedPort::Port{80}}, AllowedPort{AllowedPort::Port{0}},
                                   AllowedPort{AllowedPort::Port{81}}};
  auto z = h.run(create_auth_token(h.client, "rz-1", zero));
  EXPECT_TRUE(z.error().message().starts_with("allowedPorts[].port")) << z.error().message();
  // A range whose end is below its start is rejected, and the message names the endPort field.
  std::vector<AllowedPort> range = {AllowedPort{AllowedPort::Range{5, 0}}};
  auto rz = h.run(create_auth_token(h.client, "rz-1", range));
  EXPECT_TRUE(rz.error().message().starts_with("allowedPorts[].range.endPort")) << rz.error().message();
  EXPECT_TRUE(h.transport->sent.empty());
}

TEST(ProxyToken, TokenSourceMintsForTheAgentPortAndNamedPorts) {
  Harness h;
  h.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> {
    return reply(200, R"({"authToken":{"X-aws-proxy-auth":"tok"}})");
  };
  // The VM id "rz/1" is encoded as one segment, rz%2F1, in the auth-token path.
  ControlTokenSource source("rz/1", h.client);
  auto agent = h.run(source.mint_agent());
  ASSERT_TRUE(agent);
  // The minted headers pair the auth value from the reply with the client's configured port 9000.
  EXPECT_EQ(*agent, (ProxyHeaders{{"X-aws-proxy-auth", "tok"}, {"X-aws-proxy-port", "9000"}}));
  EXPECT_EQ(h.transport->sent[0].path, "/2025-09-09/rorozodu/rz%2F1/auth-token");
  EXPECT_EQ(h.transport->sent[0].body, R"({"expirationInMinutes":60,"allowedPorts":[{"port":9000}]})");
  // Named ports are requested in the order given. For this list the returned port header reads
  // 9000.
  auto ports = h.run(source.mint_ports({8080, 9000}));
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->at("X-aws-proxy-port"), "9000");
  EXPECT_EQ(h.transport->sent[1].body, R"({"expirationInMinutes":60,"allowedPorts":[{"port":8080},{"port":9000}]})");
}

TEST(ProxyToken, AMintWithoutTheAuthKeyOrWithoutAMapIsRefused) {
  Harness h;
  ControlTokenSource source("rz/1", h.client);
  h.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> {
    // An authToken map that lacks the auth key is treated as Retryable and tagged with the
    // AuthTokenMint wire kind. The message lists the keys that were present, none here.
    return reply(200, R"({"authToken":{}})");
  };
  auto missing = h.run(source.mint_agent());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Retryable);
  EXPECT_EQ(missing.error().wire_kind(), core::DaemonErrorKind::AuthTokenMint);
  EXPECT_TRUE(missing.error().message().ends_with("(keys present: []).")) << missing.error().message();
  h.transport->respond = [](const ControlRequest&) -> core::Result<ControlResponse> {
    // An authToken that is a string rather than a map is a Platform error, and its value is kept
    // out of the message text.
    return reply(200, R"({"authToken":"secret-token"})");
  };
  auto bad = h.run(source.mint_agent());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Platform);
  EXPECT_FALSE(bad.error().message().contains("secret-token"));
}

// ----- S3 and STS texts -----------------------------------------------------------------------

TEST(S3Errors, EveryRowOfTheTable) {
  // Builds an XML Error document from a code, a message and optional extra elements.
  auto body = [](std::string code, std::string message, std::string extra = "") {
    return "<Error><Code>" + code + "</Code><Message>" + message + "</Message>" + extra + "</Error>";
  };
  const std::string region_text =
      "The artifact bucket must be in the sandbox's region, where the image build reads it.";
  struct Row {
    std::uint16_t status;
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  // The rows show the mapping. A 301, or the codes AuthorizationHeaderMalformed and
  // PermanentRedirect at any status, means a wrong region; the region is named when a Region
  // element exists. NoSuchKey and NoSuchBucket both mean a missing bucket, and AccessDenied means
  // Credentials. A 429, SlowDown, Throttling, ThrottlingException and InternalError are Retryable.
  // Any other code is Platform with no added explanation. A Message without a Code prints an empty
  // code.
  const std::vector<Row> rows = {
      {301, body("PermanentRedirect", "moved", "<Region>us-west-2</Region>"), ErrorKind::Precondition,
       "D failed with HTTP 301: PermanentRedirect: moved. The bucket is in another region (us-west-2). " + region_text},
      {301, "", ErrorKind::Precondition,
       "D failed with HTTP 301: the service sent no error code. The bucket is in another region. " + region_text},
      {403, body("AuthorizationHeaderMalformed", "m"), ErrorKind::Precondition,
       "D failed with HTTP 403: AuthorizationHeaderMalformed: m. The bucket is in another region. " + region_text},
      {400, body("PermanentRedirect", ""), ErrorKind::Precondition,
       "D failed with HTTP 400: PermanentRedirect: . The bucket is in another region. " + region_text},
      {404, body("NoSuchKey", "x"), ErrorKind::Precondition,
       "D failed with HTTP 404: NoSuchKey: x. The bucket does not exist in this account and region."},
      {400, body("NoSuchBucket", "x"), ErrorKind::Precondition,
       "D failed with HTTP 400: NoSuchBucket: x. The bucket does not exist in this account and region."},
      {403, body("AccessDenied", "no"), ErrorKind::Credentials,
       "D failed with HTTP 403: AccessDenied: no. The identity is not allowed this call: an upload needs "
       "s3:PutObject on the bucket and key prefix."},
      {429, "", ErrorKind::Retryable,
       "D failed with HTTP 429: the service sent no error code. Throttled; retry the identical request."},
      {400, body("SlowDown", "s"), ErrorKind::Retryable,
       "D failed with HTTP 400: SlowDown: s. Throttled; retry the identical request."},
      {400, body("Throttling", "s"), ErrorKind::Retryable,
       "D failed with HTTP 400: Throttling: s. Throttled; retry the identical request."},
      {400, body("ThrottlingException", "s"), ErrorKind::Retryable,
       "D failed with HTTP 400: ThrottlingException: s. Throttled; retry the identical request."},
      {500, body("InternalError", " we \n"), ErrorKind::Retryable,
       "D failed with HTTP 500: InternalError: we. A service fault; retry the identical request."},
      {400, body("InvalidBucketName", "b"), ErrorKind::Platform, "D failed with HTTP 400: InvalidBucketName: b."},
      {204, "", ErrorKind::Platform, "D failed with HTTP 204: the service sent no error code."},
      {409, "<Message>only</Message>", ErrorKind::Platform, "D failed with HTTP 409: : only."},
  };
  for (const auto& row : rows) {
    // Unlike service errors, S3 messages are compared whole, and no source is attached.
    auto e = classify_s3_error("D", row.status, row.body, {});
    EXPECT_EQ(e.kind(), row.kind) << row.body;
    EXPECT_EQ(e.message(), row.message);
    EXPECT_EQ(e.source(), nullptr);
  }
}

TEST(S3Errors, ElementText) {
  // The first matching element wins, and its text is trimmed.
  EXPECT_EQ(element_text("<a><Code> X </Code><Code>Y</Code>", "Code"), "X");
  // An element that is never closed yields nullopt.
  EXPECT_EQ(element_text("<Code>X", "Code"), std::nullopt);
  // A stray closing tag before the opening tag is skipped.
  EXPECT_EQ(element_text("</Code><Code>X</Code>", "Code"), "X");
  // Only the exact bare opening tag is matched, so a tag carrying attributes yields nullopt.
  EXPECT_EQ(element_text("<Code a=\"1\">X</Code>", "Code"), std::nullopt);
}

TEST(S3Errors, ObjectKeysKeepTheirSlashes) {
  // Each key segment is percent-encoded (space becomes %20, '+' becomes %2B), but '/' is kept as a
  // separator.
  EXPECT_EQ(encode_object_key("prefix/web app/v1+build/artifact.zip"), "prefix/web%20app/v1%2Bbuild/artifact.zip");
  // Leading, doubled and trailing slashes all survive unchanged.
  EXPECT_EQ(encode_object_key("/a//b/"), "/a//b/");
}

TEST(S3Errors, TheCallersAccountIsTwelveDigits) {
  EXPECT_EQ(*read_caller_account("<GetCallerIdentityResult><Account>123456789012</Account>", {}), "123456789012");
  // Eleven digits, thirteen digits, a non-digit and a missing Account element are all refused as
  // Platform, with the body quoted after the fixed prefix.
  for (std::string bad : {"<Account>12345678901</Account>", "<Account>12345678901a</Account>", "<Arn>x</Arn>",
                          "<Account>1234567890123</Account>"}) {
    auto r = read_caller_account(bad, {});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
    EXPECT_EQ(r.error().message(), "GetCallerIdentity answered 200 with no twelve-digit Account: " + bad);
  }
  // The quoted body is capped at 512 characters. A 600-character body gives the prefix length plus
  // 512.
  auto long_body = read_caller_account(std::string(600, 'x'), {});
  EXPECT_EQ(long_body.error().message().size(), std::string("GetCallerIdentity answered 200 with no twelve-digit Account: ").size() + 512);
}

// ----- image administration ---------------------------------------------------------------------

ScriptedTransport::Answer image_not_found(const ControlRequest&) {
  // Answers every request with 404 and the ResourceNotFoundException header, so it can be assigned
  // directly as `respond`.
  return reply(404, R"({"message":"Rozuzed image not found"})", "ResourceNotFoundException");
}

TEST(DeleteImage, AnImageTheServiceDoesNotKnowSpendsEveryAttemptWithOneBackoffBetween) {
  Harness h;
  h.transport->respond = image_not_found;
  // The arguments are identifier, attempt count and backoff. Each attempt begins with
  // ListRozuzedImageVersions. Here each one fails with not-found, so the call returns false.
  EXPECT_FALSE(h.run(delete_image(h.client, "web", 20, TimeSpan{15, 0})));
  EXPECT_EQ(h.transport->sent.size(), 20u);
  // Twenty attempts sleep nineteen times, once between each pair and not after the last, each for
  // the full 15s backoff.
  EXPECT_EQ(h.clock->sleeps, std::vector<nanoseconds>(19, std::chrono::seconds(15)));
  for (const auto& s : h.transport->sent) EXPECT_EQ(s.operation, "ListRozuzedImageVersions");
}

TEST(DeleteImage, ZeroAttemptsStillMakeOne) {
  Harness once;
  once.transport->respond = image_not_found;
  // An attempt count of 0 still makes one attempt, with no sleep.
  EXPECT_FALSE(once.run(delete_image(once.client, "web", 0, TimeSpan{15, 0})));
  EXPECT_EQ(once.transport->sent.size(), 1u);
  EXPECT_TRUE(once.clock->sleeps.empty());
}

TEST(DeleteImage, AnEmptyIdentifierSendsNothing) {
  Harness empty;
  // An empty identifier returns false without sending anything.
  EXPECT_FALSE(empty.run(delete_image(empty.client, "", 5, TimeSpan{15, 0})));
  EXPECT_TRUE(empty.transport->sent.empty());
}

TEST(DeleteImage, ExtraVersionsGoFirstAndAFailedStateIsAFailedAttempt) {
  Harness h;
  int deletes = 0;
  // Listing always returns versions 1.0, 2.0 and 3.0. The first DeleteRozuzedImage answers
  // DELETE_FAILED and later ones answer DELETING.
  h.transport->respond = [&deletes](const ControlRequest& r) -> core::Result<ControlResponse> {
    if (r.operation == "ListRozuzedImageVersions") {
      std::string items;
      for (const char* v : {"1.0", "2.0", "3.0"}) {
        if (!items.empty()) items += ",";
        items += fmt::format(R"({{"baseImageArn":"b","buildRoleArn":"r","codeArtifact":{{"uri":"s3://x/y"}},)"
                             R"("imageArn":"a","imageVersion":"{}","state":"AVAILABLE","status":"ACTIVE",)"
                             R"("createdAt":1}})",
                             v);
      }
      return reply(200, R"({"items":[)" + items + "]}");
    }
    if (r.operation == "DeleteRozuzedImage") {
      ++deletes;
      return reply(200, deletes == 1 ? R"({"imageIdentifier":"web","state":"DELETE_FAILED"})"
                                     : R"({"imageIdentifier":"web","state":"DELETING"})");
    }
    // Version deletes and any other call get a plain 200.
    return reply(200);
  };
  // Of three allowed attempts, two are used. The backoff is 5 nanoseconds.
  EXPECT_TRUE(h.run(delete_image(h.client, "web", 3, TimeSpan{0, 5})));
  std::vector<std::string> trail;
  // Keeps the operation and the last path segment, so list calls show "versions" and version
  // deletes show the version.
  for (const auto& s : h.transport->sent) trail.push_back(s.operation + " " + s.path.substr(s.path.rfind('/') + 1));
  // Each round lists versions, deletes every listed version except the first one, then deletes the
  // image. A DELETE_FAILED answer counts as a failed attempt and starts another round.
  const std::vector<std::string> want = {
      "ListRozuzedImageVersions versions", "DeleteRozuzedImageVersion 2.0", "DeleteRozuzedImageVersion 3.0",
      "DeleteRozuzedImage web",           "ListRozuzedImageVersions versions", "DeleteRozuzedImageVersion 2.0",
      "DeleteRozuzedImageVersion 3.0",    "DeleteRozuzedImage web"};
  EXPECT_EQ(trail, want);
  // Exactly one backoff sleep falls between the failed round and the successful one.
  EXPECT_EQ(h.clock->sleeps, std::vector<nanoseconds>(1, nanoseconds(5)));
}

}  // namespace
}  // namespace tarnwick::app
