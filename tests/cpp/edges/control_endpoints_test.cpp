// Where the control plane, S3 and STS requests of a region go.
#include <gtest/gtest.h>

#include "edges/control/signed_transport.hpp"
#include "edges/control/system_adapters.hpp"

namespace tarnwick::edges {
namespace {

using core::Region;

// The host is built from the region's own name whether or not the region is listed, so the
// unlisted "me-central-9" still gets its own lambda host; only the STS URL ends in a slash.
TEST(ControlEndpoints, HostsCarryTheRegionsOwnName) {
  EXPECT_EQ(*control_endpoint(Region(Region::Listed::EuWest1)), "https://lambda.eu-west-1.amazonaws.com");
  EXPECT_EQ(*control_endpoint(Region::unlisted("me-central-9")), "https://lambda.me-central-9.amazonaws.com");
  EXPECT_EQ(*sts_url(Region::unlisted("us-west-2")), "https://sts.us-west-2.amazonaws.com/");
  // A region name that is not one DNS label never reaches a host.
  for (const char* bad : {"evil.com/x", "a@b", "us-east-1.attacker", ""}) {
    // Each of these names carries a dot, a slash, an at sign or nothing, and all three builders
    // return an empty result for it rather than a URL.
    EXPECT_FALSE(control_endpoint(Region::unlisted(bad))) << bad;
    EXPECT_FALSE(sts_url(Region::unlisted(bad))) << bad;
    EXPECT_FALSE(put_object_url(Region::unlisted(bad), "b", "k")) << bad;
  }
}

TEST(ControlEndpoints, PutObjectAddressing) {
  Region east(Region::Listed::UsEast1);
  // A bucket name that fits a host label becomes a subdomain, and the key keeps its slashes while
  // a space becomes %20 and a plus %2B.
  EXPECT_EQ(*put_object_url(east, "plain-bucket", "prefix/web app/v1+build/artifact.zip"),
            "https://plain-bucket.s3.us-east-1.amazonaws.com/prefix/web%20app/v1%2Bbuild/artifact.zip");
  // A bucket with a dot in it moves into the path on the regional host instead.
  EXPECT_EQ(*put_object_url(east, "dotted.bucket", "a b/c"),
            "https://s3.us-east-1.amazonaws.com/dotted.bucket/a%20b/c");
  // Capitals, a slash, an at sign, an empty name and a dot at either end are each refused as an
  // Unexpected error with a fixed message prefix.
  for (const char* bad : {"Evil", "a/b", "x@y", "", ".lead", "trail."}) {
    auto r = put_object_url(east, bad, "k");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Unexpected);
    EXPECT_TRUE(r.error().message().starts_with("could not build the PutObject request: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace tarnwick::edges
