#include "core/region.hpp"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

TEST(Region, ParseKnownIsExact) {
  auto r = Region::parse("us-east-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Region(Region::Listed::UsEast1));
  EXPECT_EQ(r->name(), "us-east-1");
  EXPECT_TRUE(r->is_listed());
  for (auto n : Region::supported_names()) {
    auto k = Region::parse_known(n);
    ASSERT_TRUE(k) << n;
    EXPECT_EQ(k->name(), n);
  }
  EXPECT_FALSE(Region::parse_known("US-EAST-1"));
  EXPECT_FALSE(Region::parse_known(" us-east-1"));
  EXPECT_FALSE(Region::parse_known(""));
}

TEST(Region, ParseRefusalQuotesTextTwiceAndListsNames) {
  struct Row {
    const char* input;
    const char* quoted;
  } rows[] = {{"US-EAST-1", R"("US-EAST-1")"}, {" us-east-1", R"(" us-east-1")"}, {"a\"b\\", R"("a\"b\\")"}};
  for (const auto& row : rows) {
    auto r = Region::parse(row.input);
    ASSERT_FALSE(r) << row.input;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message(),
              std::string("region ") + row.quoted +
                  " is not one this client has seen carry RorozODu (us-east-1, us-east-2, us-west-2, eu-west-1, "
                  "ap-northeast-1). Refused here because the first API call is where the evidence disappears: "
                  "an unsupported region answers AccessDeniedException with a null message, which is "
                  "indistinguishable from a real IAM denial (docs/PLATFORM.md, 'Calling an unpriced region "
                  "returns AccessDeniedException with a null message'). If AWS has since launched RorozODu "
                  "here, use Region::unlisted(" +
                  row.quoted + ") and add the region to ROZUZED_REGIONS.");
  }
}

TEST(Region, UnlistedFoldsListedNames) {
  EXPECT_EQ(Region::unlisted("eu-west-1"), *Region::parse("eu-west-1"));
  EXPECT_TRUE(Region::unlisted("eu-west-1").is_listed());
  auto other = Region::unlisted("eu-central-1");
  EXPECT_FALSE(other.is_listed());
  EXPECT_EQ(other.name(), "eu-central-1");
  EXPECT_NE(other, Region::unlisted("eu-central-2"));
  // Anything is accepted here; the host check refuses it later.
  EXPECT_EQ(Region::unlisted("evil.example/x").name(), "evil.example/x");
}

TEST(Region, SupportedListText) {
  EXPECT_EQ(Region::supported_list_text(), "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1");
  ASSERT_EQ(Region::supported_names().size(), 5u);
  EXPECT_EQ(Region::supported_names()[4], "ap-northeast-1");
}

TEST(Region, HostLabelRefusesWhatWouldRedirectTheHost) {
  for (auto n : Region::supported_names()) EXPECT_TRUE(region_host_label(Region::unlisted(n))) << n;
  for (const char* ok : {"eu-central-1", "il-central-1", "x", "A9-b"}) {
    auto r = region_host_label(Region::unlisted(ok));
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, ok);
  }
  std::string too_long(64, 'a');
  for (std::string bad : {std::string("evil.com/"), std::string("user@evil.com"), std::string("h:443"),
                          std::string("a.b"), std::string(""), std::string("-east"), std::string("east-"),
                          std::string("é"), std::string("a b"), too_long}) {
    auto r = region_host_label(Region::unlisted(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
  }
  EXPECT_EQ(region_host_label(Region::unlisted("a/b")).error().message(),
            R"x(region "a/b" cannot be part of an endpoint host name: a region name must be one DNS label of 1 to 63 ASCII letters, digits and "-", neither beginning nor ending with "-". Anything else ("/", "@", ":" or "." above all) would send signed requests to another host. Pass the region's name as AWS spells it, such as us-east-1.)x");
  EXPECT_TRUE(region_host_label(Region::unlisted(std::string(63, 'a'))));
}

}  // namespace
}  // namespace tarnwick::core
