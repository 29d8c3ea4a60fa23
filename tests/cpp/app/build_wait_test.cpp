// The build wait in virtual time: ready, failed with its causes, wedged, timed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "support/zero_entropy.hpp"
#include "app/images/build_wait.hpp"
#include "support/io_driver.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::ErrorKind;
using core::TimeSpan;
using test_support::VirtualClock;

// Answers each operation from its own script; the last answer of a script repeats.
class Service final : public ControlTransport {
 public:
  asio::awaitable<core::Result<ControlResponse>> send(ControlRequest r) override {
    calls.push_back(std::string(r.operation));
    auto& script = answers[std::string(r.operation)];
    if (script.empty()) co_return ControlResponse{"{}", {}, 500};
    auto next = script.front();
    if (script.size() > 1) script.pop_front();
    co_return next;
  }
  asio::awaitable<core::Result<void>> check_credentials() override { co_return core::Result<void>{}; }
  void say(const std::string& op, std::initializer_list<std::string> bodies) {
    for (const auto& b : bodies) answers[op].push_back(ControlResponse{b, {}, 200});
  }
  std::map<std::string, std::deque<ControlResponse>> answers;
  std::vector<std::string> calls;
};

using test_support::ZeroEntropy;

std::string image(std::string_view state, std::string_view extra = "") {
  return fmt::format(R"({{"imageArn":"arn:img","name":"my-img","state":"{}","createdAt":1{}}})", state, extra);
}
std::string version(std::string_view v, std::string_view extra = "") {
  return fmt::format(
      R"({{"baseImageArn":"b","buildRoleArn":"r","codeArtifact":{{"uri":"u"}},"imageArn":"arn:img","imageVersion":"{}","state":"CREATE_FAILED","status":"ACTIVE","createdAt":1{}}})",
      v, extra);
}
std::string build(std::string_view id, std::string_view state, std::string_view extra = "") {
  return fmt::format(
      R"({{"imageArn":"arn:img","imageVersion":"1.0","buildId":"{}","buildState":"{}","architecture":"ARM_64","chipset":"c","chipsetGeneration":"g1","createdAt":1{}}})",
      id, state, extra);
}

struct Wait {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<Service> service = std::make_shared<Service>();
  ClientPtr control = std::make_shared<const ControlPlaneClient>(ControlPlaneClient{
      core::Region(core::Region::Listed::UsEast1), service, clock, std::make_shared<ZeroEntropy>(), nullptr, 9000});
  asio::io_context io;
  core::Result<Image> run(std::string id = "arn:img", BuildWaitSettings s = {}) {
    auto out = test_support::start(io, [](ClientPtr c, std::string i, BuildWaitSettings st) -> asio::awaitable<std::optional<core::Result<Image>>> {
      co_return co_await wait_for_image_build(c, i, st);
    }(control, std::move(id), s));
    test_support::settle(io);
    return std::move(***out);
  }
};

TEST(BuildWait, ReadyAtOnceAndTimeouts) {
  Wait w;
  w.service->say("GetRozuzedImage", {image("AVAILABLE", R"(,"latestActiveImageVersion":"2.0")")});
  auto img = w.run();
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->version, "2.0");
  EXPECT_FALSE(img->build_log_group);
  EXPECT_TRUE(w.clock->sleeps.empty());
  EXPECT_EQ(w.run("").error().kind(), ErrorKind::InvalidArg);

  Wait slow;
  slow.service->say("GetRozuzedImage", {image("CREATING")});
  slow.service->say("ListRozuzedImageVersions", {R"({"items":[)" + version("1.0") + "]}"});
  slow.service->say("ListRozuzedImageBuilds", {R"({"items":[)" + build("b1", "RUNNING") + "]}"});
  auto t = slow.run();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(t.error().message().rfind("image arn:img did not become usable (last state CREATING) within 2700s", 0), 0u);
  // The wedge check ran once, after 240 s.
  EXPECT_EQ(std::count(slow.service->calls.begin(), slow.service->calls.end(), "ListRozuzedImageBuilds"), 1);
}

TEST(BuildWait, WedgedWhenEveryBuildIsPending) {
  Wait w;
  w.service->say("GetRozuzedImage", {image("CREATING")});
  w.service->say("ListRozuzedImageVersions", {R"({"items":[)" + version("1.0") + "]}"});
  w.service->say("ListRozuzedImageBuilds",
                 {R"({"items":[)" + build("b1", "PENDING") + "," + build("b2", "PENDING") + "," +
                  build("b3", "PENDING", R"(,"stateReason":"queued")") + "]}"});
  auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::BuildWedged);
  EXPECT_EQ(r.error().message().rfind(
                "build never scheduled after 255s: all 3 builds are still PENDING (b1 PENDING, b2 PENDING, b3 PENDING (queued)).",
                0),
            0u);
}

TEST(BuildWait, FailedBuildsNameTheirCauses) {
  Wait w;
  w.service->say("GetRozuzedImage", {image("CREATE_FAILED", R"(,"latestFailedImageVersion":"3.0")")});
  w.service->say("ListRozuzedImageVersions",
                 {R"({"items":[)" + version("1.0") + R"(],"nextToken":"p2"})",
                  R"({"items":[)" + version("3.0", R"(,"stateReason":"bad base")") + "]}"});
  w.service->say("ListRozuzedImageBuilds", {R"({"items":[)" + build("b1", "FAILED", R"(,"stateReason":"boom")") + "," +
                                                build("b2", "PENDING", R"(,"stateReason":"x")") + "]}"});
  auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
  EXPECT_EQ(r.error().message(),
            "the image build for \"my-img\" failed: CREATE_FAILED. The service stated the cause: version 3.0 is "
            "CREATE_FAILED because bad base; build b1 FAILED (boom). Full build logs are in "
            "/aws/rodeve-zodoviza/my-img.");

  Wait none;
  none.service->say("GetRozuzedImage", {image("FAILED")});
  auto n = none.run();
  EXPECT_NE(n.error().message().find("failed: FAILED. Neither the failed version nor any of its builds carried a "
                                     "stateReason"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::app
