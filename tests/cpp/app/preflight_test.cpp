// The preflight report against a fake context: which lines run, and what they say.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/sandbox/preflight.hpp"
#include "support/io_driver.hpp"
#include "support/scripted_transport.hpp"
#include "support/zero_entropy.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;

using test_support::reply;
using test_support::ScriptedTransport;
using test_support::ZeroEntropy;

// A fake preflight context: one scripted transport is shared by every run, and build_context is
// replaced by a lambda that counts calls and can be made to fail. The constructor scripts an empty
// item list, so a run with no other setup succeeds and reports 0 managed bases.
struct Preflighter {
  Preflighter() { transport->say("ListManagedRozuzedImages", {R"({"items":[]})"}); }

  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  // When set, build_context fails with a Credentials error carrying this text, which becomes the
  // detail of the credentials check.
  std::optional<std::string> build_error;
  // Counts calls to build_context; it stays 0 when the region check stops the run before
  // credentials are tried.
  int builds = 0;

  // Each call builds fresh inputs but reuses the same transport, so the recorded request paths add
  // up across calls on one Preflighter.
  PreflightReport operator()(std::optional<core::Region> region, std::optional<std::string> aws_region = {},
                             std::optional<std::string> aws_default_region = {}) {
    PreflightInputs in;
    in.aws_region = std::move(aws_region);
    in.aws_default_region = std::move(aws_default_region);
    // Captures this, so the Preflighter must outlive the coroutine; run_to_end drives it inside
    // this call.
    in.build_context = [this](core::Region r) -> asio::awaitable<core::Result<ClientPtr>> {
      ++builds;
      if (build_error) co_return core::fail(core::Error::make(core::ErrorKind::Credentials, *build_error));
      co_return std::make_shared<const ControlPlaneClient>(
          ControlPlaneClient{std::move(r), transport, nullptr, std::make_shared<ZeroEntropy>(), nullptr, 9000});
    };
    return test_support::run_to_end(run_preflight(std::move(region), std::move(in)));
  }
};

// With no flag and no environment values, the region falls back to us-east-1. The checks come in a
// fixed order: region, then credentials, then the service call, and exactly one request path is
// sent.
TEST(Preflight, TheDefaultRegionRunsEveryCheck) {
  Preflighter run;
  auto def = run(std::nullopt);
  EXPECT_TRUE(def.ok());
  EXPECT_EQ(def.region->name(), "us-east-1");
  EXPECT_EQ(def.checks[0].detail, "us-east-1 is a known RorozODu region");
  EXPECT_EQ(def.checks[1].detail, "the default chain resolved credentials for us-east-1");
  EXPECT_EQ(def.checks[2].detail, "ListManagedRozuzedImages answered in us-east-1 (0 managed base(s)); API version 2025-09-09");
  EXPECT_EQ(run.transport->paths(), std::vector<std::string>{"/2025-09-09/managed-rozuzed-images"});
}

// A second run on the same object shows the precedence: $AWS_REGION wins when both values are set.
TEST(Preflight, AwsRegionComesBeforeAwsDefaultRegion) {
  Preflighter run;
  EXPECT_EQ(run(std::nullopt, std::nullopt, "eu-west-1").region->name(), "eu-west-1");
  EXPECT_EQ(run(std::nullopt, "us-west-2", "eu-west-1").region->name(), "us-west-2");
}

// A region taken from the environment must be a known one. Unlike an explicit Region::unlisted, it
// is a fatal failure, and nothing later runs.
TEST(Preflight, AnUnknownRegionFromTheEnvironmentStopsTheChecks) {
  Preflighter bad;
  auto env = bad(std::nullopt, "mars-1", "eu-west-1");
  EXPECT_FALSE(env.ok());
  EXPECT_FALSE(env.region);
  EXPECT_EQ(bad.builds, 0);
  EXPECT_TRUE(bad.transport->paths().empty());
  EXPECT_NE(env.checks[0].detail.find(" It arrived from $AWS_REGION or $AWS_DEFAULT_REGION rather than from a flag; "
                                      "pass --unlisted-region \"mars-1\" (CLI) or Region.unlisted(\"mars-1\") "
                                      "(bindings) to opt in explicitly."),
            std::string::npos);
  // rfind at position 0 is a prefix test: the remedy lists known regions, starting with us-east-1.
  EXPECT_EQ(env.checks[0].remedy.rfind("known: us-east-1, ", 0), 0u);
  // Checks 1 and 2 are reported but marked as not run, and each points back to the failed region
  // check.
  for (int i : {1, 2}) {
    EXPECT_FALSE(env.checks[i].ran);
    EXPECT_EQ(env.checks[i].detail, "not run: no region resolved");
    EXPECT_EQ(env.checks[i].remedy, "fix the check above");
  }
  // An empty $AWS_REGION is not treated as absent, so it does not fall through to the default
  // region.
  EXPECT_EQ(bad(std::nullopt, "").checks[0].ok, false);  // an empty value is parsed, and fails
}

// Passing an unlisted region explicitly turns the region check into a non-fatal advisory, so the
// report as a whole stays ok.
TEST(Preflight, AnUnlistedRegionIsAnAdvisoryNotAFailure) {
  Preflighter unlisted;
  // Two items, one with an integer createdAt and one with a fraction; both are counted, which
  // gives "(2 managed base(s))".
  unlisted.transport->script("ListManagedRozuzedImages",
                             {reply(200, R"({"items":[{"imageArn":"a","createdAt":1},{"imageArn":"b","createdAt":2.5}]})")});
  auto adv = unlisted(core::Region::unlisted("ap-test-9"));
  EXPECT_FALSE(adv.checks[0].ok);
  EXPECT_FALSE(adv.checks[0].fatal);
  EXPECT_TRUE(adv.ok()) << adv.checks[2].detail;
  EXPECT_EQ(adv.first_fatal_failure(), nullptr);
  EXPECT_EQ(adv.checks[0].detail, "ap-test-9 is not in this client's list of RorozODu regions");
  EXPECT_EQ(adv.checks[2].detail, "ListManagedRozuzedImages answered in ap-test-9 (2 managed base(s)); API version 2025-09-09");
}

// A failed context build fills the credentials check with the error text and a login remedy. It
// skips the service call without sending a request, and first_fatal_failure points at that check
// inside the report's own vector.
TEST(Preflight, CredentialsThatDoNotResolveStopTheServiceCheck) {
  Preflighter nocreds;
  nocreds.build_error = "no credentials anywhere";
  auto r = nocreds(std::nullopt);
  EXPECT_EQ(r.checks[1].detail, "no credentials anywhere");
  EXPECT_EQ(r.checks[1].remedy, "`aws sso login`, or set AWS_PROFILE / AWS_ACCESS_KEY_ID");
  EXPECT_EQ(r.checks[2].detail, "not run: credentials did not resolve");
  EXPECT_EQ(r.first_fatal_failure(), &r.checks[1]);
  EXPECT_TRUE(nocreds.transport->paths().empty());
}

// Here the context builds, but the transport's credential provider fails; the outcome matches a
// build failure, and no request is sent.
TEST(Preflight, AProviderThatRefusesStopsTheServiceCheck) {
  Preflighter provider;
  provider.transport->credentials_error = core::Error::make(core::ErrorKind::Credentials, "the provider said no");
  EXPECT_EQ(provider(std::nullopt).checks[1].detail, "the provider said no");
  EXPECT_TRUE(provider.transport->paths().empty());
}

// A 403 AccessDeniedException keeps the operation name and region in the detail prefix. The remedy
// notes that this answer may also mean the region lacks the service.
TEST(Preflight, ADenialNamesTheUnpricedRegionTrap) {
  Preflighter denied;
  denied.transport->script("ListManagedRozuzedImages", {reply(403, R"({"items":[]})", "AccessDeniedException")});
  auto d = denied(std::nullopt);
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(d.checks[2].detail.rfind("ListManagedRozuzedImages in us-east-1 failed: ", 0), 0u);
  EXPECT_EQ(d.checks[2].remedy,
            "an AccessDeniedException with no message is also what a region without RorozODu answers; otherwise "
            "allow rodeve-zodoviza:ListManagedRozuzedImages");
}

}  // namespace
}  // namespace tarnwick::app
