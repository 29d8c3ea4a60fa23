#include <gtest/gtest.h>

#include "edges/aws/sts.hpp"

namespace tarnwick::edges::aws {
namespace {

constexpr const char* kAnswer = R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleResult>
    <SourceIdentity>DevUser123</SourceIdentity>
    <AssumedRoleUser>
      <Arn>arn:aws:sts::123456789012:assumed-role/demo/John</Arn>
      <AssumedRoleId>ARO123EXAMPLE123:John</AssumedRoleId>
    </AssumedRoleUser>
    <Credentials>
      <SessionToken>FwoGZX&amp;token/+=</SessionToken>
      <SecretAccessKey>wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY</SecretAccessKey>
      <Expiration>2030-07-15T23:28:33.359Z</Expiration>
      <AccessKeyId>ASIAIOSFODNN7EXAMPLE</AccessKeyId>
    </Credentials>
    <PackedPolicySize>8</PackedPolicySize>
  </AssumeRoleResult>
  <ResponseMetadata><RequestId>c6104cbe-af31-11e0-8154-cbc7ccf896c7</RequestId></ResponseMetadata>
</AssumeRoleResponse>)";

TEST(AssumeRole, RequestBody) {
  AssumeRoleParams p{"arn:aws:iam::123456789012:role/demo", "s1", std::nullopt, std::nullopt};
  EXPECT_EQ(assume_role_body(p),
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fdemo"
            "&RoleSessionName=s1");
  p.external_id = "a b&c=d";
  p.duration_seconds = 900;
  auto r = assume_role_request(p, "eu-central-1", Credentials{"AK", "S", std::nullopt, std::nullopt});
  EXPECT_EQ(r.body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fdemo"
            "&RoleSessionName=s1&ExternalId=a%20b%26c%3Dd&DurationSeconds=900");
  EXPECT_EQ(r.url, "https://sts.eu-central-1.amazonaws.com/");
  EXPECT_EQ(r.region, "eu-central-1");
  EXPECT_EQ(r.operation, "AssumeRole");
  EXPECT_EQ(r.content_type, "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(r.credentials.access_key_id, "AK");
  EXPECT_EQ(sts_endpoint("cn-north-1"), "https://sts.cn-north-1.amazonaws.com.cn/");
}

TEST(AssumeRole, ParsesTheAnswer) {
  auto c = parse_assume_role_response(StsResponse{200, kAnswer}, "arn:r", "profile \"p\"", {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(c->secret_access_key, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY");
  EXPECT_EQ(c->session_token, "FwoGZX&token/+=");
  ASSERT_TRUE(c->expires_at);
  EXPECT_EQ(format_timestamp(*c->expires_at), "2030-07-15T23:28:33Z");
}

TEST(AssumeRole, RefusalsAndBadAnswers) {
  struct Row {
    std::uint16_t status;
    std::string body;
    const char* message;
  } rows[] = {
      {403,
       "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
       "<Code>AccessDenied</Code><Message>User: arn:aws:iam::1:user/u is not authorized to perform: "
       "sts:AssumeRole on resource: arn:r</Message></Error><RequestId>x</RequestId></ErrorResponse>",
       "STS refused AssumeRole of arn:r for profile \"p\" (HTTP 403, AccessDenied: User: arn:aws:iam::1:user/u is "
       "not authorized to perform: sts:AssumeRole on resource: arn:r); check the role ARN, and that the role's "
       "trust policy lets the source identity assume it"},
      {400, "<ErrorResponse><Error><Code>ValidationError</Code></Error></ErrorResponse>",
       "STS refused AssumeRole of arn:r for profile \"p\" (HTTP 400, ValidationError: no message); check the role "
       "ARN, and that the role's trust policy lets the source identity assume it"},
      {502, "<html>bad gateway</html>",
       "STS answered AssumeRole of arn:r for profile \"p\" with HTTP 502 and no error the client could read; try "
       "again, and check the STS endpoint and region"},
      {200, "<AssumeRoleResponse><AssumeRoleResult></AssumeRoleResult></AssumeRoleResponse>",
       "STS answered AssumeRole of arn:r for profile \"p\" without AssumeRoleResult/Credentials/AccessKeyId; the "
       "endpoint may not be STS"},
      {200,
       "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>"
       "SECRETSECRET</SecretAccessKey><SessionToken>T</SessionToken><Expiration>soon</Expiration></Credentials>"
       "</AssumeRoleResult></AssumeRoleResponse>",
       "STS answered AssumeRole of arn:r for profile \"p\" with an Expiration that is not an ISO 8601 time"},
  };
  for (const auto& r : rows) {
    auto c = parse_assume_role_response(StsResponse{r.status, r.body}, "arn:r", "profile \"p\"", {});
    ASSERT_FALSE(c) << r.body;
    EXPECT_EQ(c.error().kind(), core::ErrorKind::Credentials);
    EXPECT_EQ(c.error().message(), r.message);
  }
}

TEST(AssumeRole, XmlPathText) {
  EXPECT_EQ(xml_path_text("<a><b x='1'>&lt;&#65;&#x42;&gt; </b></a>", {"a", "b"}), "<AB>");
  EXPECT_EQ(xml_path_text("<ab>no</ab><a><b/></a>", {"a", "b"}), "");
  EXPECT_EQ(xml_path_text("<a><c>1</c></a>", {"a", "b"}), std::nullopt);
  EXPECT_EQ(xml_path_text("<a><b>open", {"a", "b"}), std::nullopt);
}

TEST(AssumeRole, ProviderSignsWithTheSourceAndReportsFailures) {
  auto source = std::make_shared<StaticProvider>(Credentials{"SRCKEY", "SRCSECRET", "SRCTOKEN", std::nullopt});
  std::vector<StsRequest> seen;
  StsCaller caller = [&](const StsRequest& r) -> core::Result<StsResponse> {
    seen.push_back(r);
    return StsResponse{200, kAnswer};
  };
  AssumeRoleProvider p(source, AssumeRoleParams{"arn:r", "sess", "ext", 3600}, "us-west-2", caller, "dev");
  auto c = p.provide_credentials();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIAIOSFODNN7EXAMPLE");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].credentials.access_key_id, "SRCKEY");
  EXPECT_EQ(seen[0].credentials.session_token, "SRCTOKEN");
  EXPECT_EQ(seen[0].url, "https://sts.us-west-2.amazonaws.com/");
  EXPECT_EQ(seen[0].body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Ar&RoleSessionName=sess&ExternalId=ext"
            "&DurationSeconds=3600");

  StsCaller down = [](const StsRequest&) -> core::Result<StsResponse> {
    return core::fail(core::Error::make(core::ErrorKind::Retryable, "connection refused"));
  };
  AssumeRoleProvider offline(source, AssumeRoleParams{"arn:r", "sess", std::nullopt, std::nullopt}, "us-west-2",
                             down, "dev");
  auto e = offline.provide_credentials();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), core::ErrorKind::Credentials);
  EXPECT_EQ(e.error().message(),
            "the AssumeRole call to https://sts.us-west-2.amazonaws.com/ for profile \"dev\" did not complete: "
            "connection refused");
}

// STS may quote the request in its refusal; what the source credentials hold never reaches
// the message, even where a code or a message longer than the quote's cut carries it.
TEST(AssumeRole, ARefusalQuotingTheSourceCredentialsMasksThem) {
  auto source = std::make_shared<StaticProvider>(Credentials{"SRCKEY", "SRC/SECRET+key", "SRC/TOKEN=", std::nullopt});
  auto refusal = [](std::string code, std::string message) {
    return "<ErrorResponse><Error><Code>" + code + "</Code><Message>" + message + "</Message></Error></ErrorResponse>";
  };
  struct Row {
    std::string body;
    std::string shown;
  } rows[] = {
      {refusal("AccessDenied", "token SRC/TOKEN= signed with SRC/SECRET+key"),
       "AccessDenied: token <redacted> signed with <redacted>"},
      {refusal("Bad SRC/TOKEN=", std::string(395, 'm') + "SRC/TOKEN= tail"),
       "Bad <redacted>: " + std::string(395, 'm') + "<redacted>"},
  };
  for (const auto& r : rows) {
    StsCaller caller = [&](const StsRequest&) -> core::Result<StsResponse> { return StsResponse{403, r.body}; };
    AssumeRoleProvider p(source, AssumeRoleParams{"arn:r", "sess", std::nullopt, std::nullopt}, "us-west-2", caller,
                         "dev");
    auto e = p.provide_credentials();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "STS refused AssumeRole of arn:r for profile \"dev\" (HTTP 403, " + r.shown +
                                       "); check the role ARN, and that the role's trust policy lets the source "
                                       "identity assume it");
  }
}

// A region goes into the STS host name, so anything but one DNS label is refused before a
// request could reach another host.
TEST(AssumeRole, RegionThatIsNotOneLabelNeverReachesAHost) {
  auto source = std::make_shared<StaticProvider>(Credentials{"SRCKEY", "SRCSECRET", std::nullopt, std::nullopt});
  for (const char* region : {"evil.example/x", "us-east-1.evil.example", "a@b", "x:1", ""}) {
    int calls = 0;
    StsCaller caller = [&](const StsRequest&) -> core::Result<StsResponse> {
      ++calls;
      return StsResponse{200, kAnswer};
    };
    AssumeRoleProvider p(source, AssumeRoleParams{"arn:r", "sess", std::nullopt, std::nullopt}, region, caller,
                         "dev");
    auto e = p.provide_credentials();
    ASSERT_FALSE(e) << region;
    EXPECT_EQ(e.error().kind(), core::ErrorKind::Credentials);
    EXPECT_TRUE(e.error().message().starts_with("profile \"dev\" names a region that cannot be used: region "))
        << e.error().message();
    EXPECT_EQ(calls, 0) << region;
  }
}

}  // namespace
}  // namespace tarnwick::edges::aws
