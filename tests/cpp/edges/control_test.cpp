// Where the control plane, S3 and STS requests of a region go, and a wait on the real
// runtime clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/control/lifecycle.hpp"
#include "edges/clock/clock.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/control/system_adapters.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "support/scripted_transport.hpp"

namespace tarnwick::edges {
namespace {

using core::Region;

// Region names go into the host unchanged, listed or not, and only the STS URL ends in a slash.
TEST(ControlEndpoints, HostsCarryTheRegionsOwnName) {
  EXPECT_EQ(*control_endpoint(Region(Region::Listed::EuWest1)), "https://lambda.eu-west-1.amazonaws.com");
  EXPECT_EQ(*control_endpoint(Region::unlisted("me-central-9")), "https://lambda.me-central-9.amazonaws.com");
  EXPECT_EQ(*sts_url(Region::unlisted("us-west-2")), "https://sts.us-west-2.amazonaws.com/");
  // A region name that is not one DNS label never reaches a host.
  for (const char* bad : {"evil.com/x", "a@b", "us-east-1.attacker", ""}) {
    // Names with a dot, a slash, an at sign or nothing give no URL from any of the three builders.
    EXPECT_FALSE(control_endpoint(Region::unlisted(bad))) << bad;
    EXPECT_FALSE(sts_url(Region::unlisted(bad))) << bad;
    EXPECT_FALSE(put_object_url(Region::unlisted(bad), "b", "k")) << bad;
  }
}

TEST(ControlEndpoints, PutObjectAddressing) {
  Region east(Region::Listed::UsEast1);
  // A plain bucket name goes into the host and a dotted one into the path; the key's space and
  // plus are percent-encoded.
  EXPECT_EQ(*put_object_url(east, "plain-bucket", "prefix/web app/v1+build/artifact.zip"),
            "https://plain-bucket.s3.us-east-1.amazonaws.com/prefix/web%20app/v1%2Bbuild/artifact.zip");
  EXPECT_EQ(*put_object_url(east, "dotted.bucket", "a b/c"),
            "https://s3.us-east-1.amazonaws.com/dotted.bucket/a%20b/c");
  for (const char* bad : {"Evil", "a/b", "x@y", "", ".lead", "trail."}) {
    auto r = put_object_url(east, bad, "k");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Unexpected);
    EXPECT_TRUE(r.error().message().starts_with("could not build the PutObject request: ")) << r.error().message();
  }
}

// The wait gets no wanted state from its first poll and has to sleep before it polls again; the
// abort lands in that sleep, and the test checks the task ends at once, cancelled, with no second
// send.
TEST(ControlWait, AbortingAWaitStopsThePollingDuringItsSleep) {
  auto runtime = shared_runtime();
  ASSERT_TRUE(runtime);
  // Every GetRozuzed answers a VM that stays PENDING.
  auto transport = std::make_shared<test_support::ScriptedTransport>();
  transport->say("GetRozuzed",
                 {R"({"rozuzedId":"rz-1","state":"PENDING","endpoint":"e","imageArn":"a","imageVersion":"1"})"});
  auto client = std::make_shared<const app::ControlPlaneClient>(
      app::ControlPlaneClient{Region(Region::Listed::UsEast1), transport, std::make_shared<RuntimeClock>(),
                              std::make_shared<OsEntropy>(), std::make_shared<SystemAdapters>(), 9000});
  std::vector<std::string> wanted = {"RUNNING"};
  // Spawned on the shared runtime, so the task runs on other threads while this thread watches the
  // transport's send count.
  auto task = (*runtime)->spawn(app::wait_for_state(client, "rz-1", wanted, {}, core::TimeSpan{600, 0},
                                                    core::TimeSpan{30, 0}));
  std::atomic<bool> woke{false};
  // One 5 s deadline covers both polling loops below.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (transport->sends == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(transport->sends, 1);
  // The waker goes in before the abort so the wake the abort causes cannot be missed; set_waker
  // returning true shows the task had not already finished.
  ASSERT_TRUE(task->set_waker([&] { woke = true; }));
  task->abort();
  while (!woke && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(woke);
  auto out = task->take();
  // The outcome is present and holds an error, not a state.
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_TRUE(out->error().cancelled || out->error().text.contains("cancelled")) << out->error().text;
  // Still one send: the abort ended the sleep, so no second poll was made.
  EXPECT_EQ(transport->sends, 1);
}

}  // namespace
}  // namespace tarnwick::edges
