// Bedrock bearer tokens: the refusals in their order, the expiry cap and the token's form.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/sigv4/bedrock_token.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::edges;
using bedrock::presign_bedrock_token;
using core::TimeSpan;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::time_point(seconds(1'773'500'966));  // 2026-03-14T15:09:26Z

aws::Credentials long_term() { return {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt, {}}; }

// The URL inside a token, without its prefix and base64.
std::string decoded(const std::string& token) {
  EXPECT_TRUE(token.starts_with("bedrock-api-key-"));
  auto bytes = core::base64_decode_strict(token.substr(16));
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(BedrockToken, LifetimeRefusalsComeFirst) {
  aws::Credentials expired = long_term();
  expired.expires_at = kNow - seconds(1);
  const std::pair<TimeSpan, std::string> cases[] = {
      {{0, 0}, "0"}, {{0, 500'000'000}, "0"}, {{43200, 1'000'000}, "43200"}, {{90000, 0}, "90000"}};
  for (const auto& [ttl, named] : cases) {
    auto r = presign_bedrock_token(expired, core::Region::unlisted("eu-west-1"), ttl, kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message(),
              "a Bedrock bearer token lives between 1 and 43200 seconds (12 hours); " + named +
                  " seconds was asked for. The ceiling is the token generator's `TOKEN_DURATION`, and the service "
                  "additionally caps validity at the signing credentials' own expiry.");
  }
}

TEST(BedrockToken, ExpiryIsCappedByTheCredentialsAndExpiredOnesAreRefused) {
  const auto region = core::Region::unlisted("us-west-2");
  auto plain = presign_bedrock_token(long_term(), region, {43200, 0}, kNow);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->expires_at, kNow + seconds(43200));
  auto one = presign_bedrock_token(long_term(), region, {1, 0}, kNow);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->expires_at, kNow + seconds(1));

  aws::Credentials soon = long_term();
  soon.expires_at = kNow + seconds(600);
  auto capped = presign_bedrock_token(soon, region, {43200, 0}, kNow);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->expires_at, kNow + seconds(600));

  for (auto at : {kNow, kNow - seconds(3600)}) {
    aws::Credentials gone = long_term();
    gone.expires_at = at;
    auto r = presign_bedrock_token(gone, region, {900, 0}, kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message(), "AWS signing credentials have expired; obtain a fresh session");
  }
}

TEST(BedrockToken, TextIsThePresignedUrlWithoutSchemeInBase64) {
  auto token = presign_bedrock_token(long_term(), core::Region::unlisted("ap-northeast-1"), {900, 250'000'000}, kNow);
  ASSERT_TRUE(token.has_value());
  const std::string url = decoded(token->text);
  EXPECT_TRUE(url.starts_with("bedrock.amazonaws.com/?Action=CallWithBearerToken&X-Amz-Algorithm=AWS4-HMAC-SHA256"))
      << url;
  EXPECT_TRUE(url.ends_with("&Version=1")) << url;
  EXPECT_NE(url.find("&X-Amz-Expires=900&"), std::string::npos) << url;
  EXPECT_NE(url.find("%2F20260314%2Fap-northeast-1%2Fbedrock%2Faws4_request"), std::string::npos) << url;
  EXPECT_EQ(url.find("X-Amz-Security-Token"), std::string::npos);

  aws::Credentials temporary = long_term();
  temporary.session_token = "session/token+=";
  auto with_token = presign_bedrock_token(temporary, core::Region::unlisted("us-east-1"), {60, 0}, kNow);
  ASSERT_TRUE(with_token.has_value());
  EXPECT_NE(decoded(with_token->text).find("&X-Amz-Security-Token=session%2Ftoken%2B%3D&"), std::string::npos);
}

class FailingProvider final : public aws::CredentialsProvider {
 public:
  core::Result<aws::Credentials> provide_credentials() override {
    return core::fail(aws::credentials_error("the source is down"));
  }
};

TEST(BedrockToken, ChainMintRefusals) {
  auto rt = shared_runtime();
  ASSERT_TRUE(rt.has_value());
  const auto region = core::Region::unlisted("us-east-1");
  auto none = (*rt)->block_on(bedrock::mint_bedrock_token_with_provider(nullptr, region, {900, 0}));
  ASSERT_TRUE(none.has_value());
  ASSERT_FALSE(none->has_value());
  EXPECT_EQ(none->error().kind(), core::ErrorKind::Credentials);
  EXPECT_TRUE(none->error().message().starts_with("no credentials provider resolved, so no Bedrock token"));

  auto failing = (*rt)->block_on(
      bedrock::mint_bedrock_token_with_provider(std::make_shared<FailingProvider>(), region, {900, 0}));
  ASSERT_TRUE(failing.has_value());
  ASSERT_FALSE(failing->has_value());
  EXPECT_EQ(failing->error().kind(), core::ErrorKind::Credentials);
  EXPECT_EQ(failing->error().message(),
            "the credential chain resolved but could not provide credentials: the source is down");

  aws::Credentials soon = long_term();
  soon.expires_at = kNow + seconds(30);
  auto clock = [] { return kNow; };
  auto minted = (*rt)->block_on(bedrock::mint_bedrock_token_with_provider(
      std::make_shared<aws::StaticProvider>(soon), region, {43200, 0}, clock));
  ASSERT_TRUE(minted.has_value());
  ASSERT_TRUE(minted->has_value());
  EXPECT_EQ((*minted)->expires_at, kNow + seconds(30));
}

}  // namespace

namespace {

TEST(BedrockToken, ExplicitCredentialsRefusalOrder) {
  const auto region = core::Region::unlisted("us-east-1");
  const double later = 1'773'500'966.0 + 600;
  struct Case {
    bedrock::ExplicitCredentials given;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"", "", std::nullopt, -1.0, -1.0}, "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"},
      {{"", "", std::nullopt, std::nan(""), std::nullopt}, "NaN seconds is not a duration: it must be finite, non-negative and below 2^64"},
      {{"", "", std::nullopt, 1e19, -1.0}, "credential expiry is out of range"},
      {{"", "", std::nullopt, later, -1.0}, "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64"},
      {{"", "s", std::nullopt, later, 0.0}, "explicit AWS signing credentials must not be empty"},
      {{"k", "", std::nullopt, later, std::nullopt}, "explicit AWS signing credentials must not be empty"},
      {{"k", "s", std::nullopt, later, 0.0},
       "a Bedrock bearer token lives between 1 and 43200 seconds (12 hours); 0 seconds was asked for. The ceiling is "
       "the token generator's `TOKEN_DURATION`, and the service additionally caps validity at the signing "
       "credentials' own expiry."},
      {{"k", "s", std::nullopt, 1'773'500'966.0, 60.0}, "AWS signing credentials have expired; obtain a fresh session"},
  };
  for (const auto& c : cases) {
    auto r = bedrock::presign_with_explicit_credentials(c.given, region, kNow);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  auto ok = bedrock::presign_with_explicit_credentials({"k", "s", "t", later, std::nullopt}, region, kNow);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->expires_at, kNow + seconds(600));
  EXPECT_NE(decoded(ok->text).find("X-Amz-Security-Token=t&"), std::string::npos);
}

}  // namespace
