// The network credential sources against a scripted HTTP caller: what they send, what they
// make of good and bad answers, and the order in which the default chain consults them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "aws_test_support.hpp"
#include "edges/aws/container.hpp"
#include "edges/aws/default_chain.hpp"
#include "edges/aws/imds.hpp"
#include "edges/aws/sso.hpp"
#include "edges/aws/web_identity.hpp"

namespace tarnwick::edges::aws {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Planted in every secret field, token file, URL query and error body below. Each failure row
// asserts that the resulting message does not contain it.
constexpr const char* kSecret = "SECRET-never-shown";

// Turns Unix seconds into a system_clock time point for the fake clocks and expiry instants.
std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(unix_seconds);
}

// Answers by "METHOD URL" (the URL's query cut off); records every call.
struct FakeHttp {
  using Handler = std::function<core::Result<HttpAnswer>(const HttpCall&)>;
  // Keyed by "METHOD URL" with the query removed. Handlers are read without the lock, so every
  // route must be set before any caller runs.
  std::map<std::string, Handler> routes;
  // Guards only the calls vector, which concurrent providers append to in the chain test.
  std::mutex mutex;
  std::vector<HttpCall> calls;

  // Installs a fixed answer. The body is captured by value, so the handler keeps its own copy.
  void on(const std::string& key, std::uint16_t status, std::string body) {
    routes[key] = [status, body](const HttpCall&) -> core::Result<HttpAnswer> { return HttpAnswer{status, body}; };
  }
  // Counts recorded calls whose "METHOD URL" starts with the prefix. Unlike routing, this match
  // keeps the query.
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += (c.method + " " + c.url).starts_with(prefix) ? 1 : 0;
    return n;
  }
  // The caller captures this, so the FakeHttp must outlive every provider holding it. Each call is
  // recorded before routing, so unrouted and failing calls still count in calls.size().
  HttpCaller caller() {
    return [this](const HttpCall& c) -> core::Result<HttpAnswer> {
      {
        std::lock_guard lock(mutex);
        calls.push_back(c);
      }
      auto key = c.method + " " + c.url.substr(0, c.url.find('?'));
      auto it = routes.find(key);
      // An unrouted call gets 404 with an empty body, not an error result.
      if (it == routes.end()) return HttpAnswer{404, ""};
      return it->second(c);
    };
  }
};

// Returns the first header with exactly this name. The match is case-sensitive, so the tests look
// up lowercase names such as "authorization".
std::optional<std::string> header(const HttpCall& c, std::string_view name) {
  for (const auto& [n, v] : c.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Folds a result into one string, "ok " plus the key id or the error message, so success and
// failure rows can both be checked with starts_with.
std::string message_of(const core::Result<Credentials>& r) { return r ? "ok " + r->access_key_id : r.error().message(); }

// Builds a JSON credentials document with Code "Success". The token is "TOKEN-" plus the key, so a
// test can tell which answer a session token came from.
std::string credentials_json(const std::string& key, const std::string& expiration = "2099-01-01T00:00:00Z") {
  return R"({"Code":"Success","AccessKeyId":")" + key + R"(","SecretAccessKey":")" + kSecret +
         R"(","Token":"TOKEN-)" + key + R"(","Expiration":")" + expiration + "\"}";
}

// Builds an STS-style XML answer whose secret is kSecret and whose session token is "T".
std::string web_identity_answer(const std::string& key) {
  return "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>" + kSecret +
         "</SecretAccessKey><SessionToken>T</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
         "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
}

// ---- web identity -----------------------------------------------------------------

TEST(WebIdentity, SendsAnUnsignedFormWithTheTokenAndReadsTheAnswer) {
  TempDir dir;
  // The file ends in a newline. The expected form body shows it trimmed and shows '/', '+' and '='
  // percent-encoded, as ':' and '/' are in RoleArn.
  auto token_file = dir.write("token", "eyJ.token/+=\n");
  FakeHttp http;
  // The host is built from the region passed to the provider, so only this regional route answers.
  http.on("POST https://sts.eu-west-1.amazonaws.com/", 200, web_identity_answer("ASIAWEB"));
  WebIdentityProvider p({token_file, "arn:aws:iam::123456789012:role/r", "s1"}, "eu-west-1", http.caller(),
                        "AWS_WEB_IDENTITY_TOKEN_FILE");
  // The last argument names the setting that appears in error messages, as the Failures rows show.
  auto c = p.provide_credentials();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIAWEB");
  EXPECT_EQ(c->secret_access_key, kSecret);
  EXPECT_EQ(c->session_token, "T");
  ASSERT_EQ(http.calls.size(), 1u);
  const auto& call = http.calls[0];
  EXPECT_EQ(call.body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fr"
            "&RoleSessionName=s1&WebIdentityToken=eyJ.token%2F%2B%3D");
  // The AssumeRoleWithWebIdentity call is sent without an authorization header, since the token
  // travels in the form body.
  EXPECT_FALSE(header(call, "authorization"));
  EXPECT_EQ(header(call, "content-type"), "application/x-www-form-urlencoded; charset=utf-8");
}

TEST(WebIdentity, Failures) {
  TempDir dir;
  // The token file holds kSecret, so any message quoting the token would fail the check at the end
  // of the loop.
  auto token_file = dir.write("token", kSecret);
  // The rows are: a missing token file, a blank one, a 400 with an XML error whose Code and
  // Message are quoted, a 503 with a non-XML body, a 200 without the credentials path, and an
  // empty region that fails before any call is made.
  struct Row {
    std::string file;
    std::uint16_t status;
    std::string body;
    std::string region;
    const char* message;
  } rows[] = {
      {dir.path() + "/missing", 200, web_identity_answer("A"), "us-east-1",
       "could not read the web identity token file "},
      {dir.write("empty", "\n"), 200, web_identity_answer("A"), "us-east-1", "the web identity token file "},
      {token_file, 400,
       "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>No OpenIDConnect provider found</Message>"
       "</Error></ErrorResponse>",
       "us-east-1",
       "STS refused AssumeRoleWithWebIdentity of R for AWS_WEB_IDENTITY_TOKEN_FILE (HTTP 400, InvalidIdentityToken: "
       "No OpenIDConnect provider found)"},
      {token_file, 503, "busy", "us-east-1", "STS answered AssumeRoleWithWebIdentity of R for "
                                             "AWS_WEB_IDENTITY_TOKEN_FILE with HTTP 503"},
      {token_file, 200, "<AssumeRoleWithWebIdentityResponse/>", "us-east-1",
       "STS answered AssumeRoleWithWebIdentity of R for AWS_WEB_IDENTITY_TOKEN_FILE without "
       "AssumeRoleWithWebIdentityResult/Credentials/AccessKeyId"},
      {token_file, 200, web_identity_answer("A"), "",
       "AWS_WEB_IDENTITY_TOKEN_FILE assumes a role with a web identity token, which needs a region"},
  };
  // Each row gets its own fake, so earlier calls never count against later rows. Only the
  // us-east-1 host is routed.
  for (const auto& r : rows) {
    FakeHttp http;
    http.on("POST https://sts.us-east-1.amazonaws.com/", r.status, r.body);
    WebIdentityProvider p({r.file, "R", "s"}, r.region, http.caller(), "AWS_WEB_IDENTITY_TOKEN_FILE");
    auto got = message_of(p.provide_credentials());
    EXPECT_TRUE(got.starts_with(r.message)) << got;
    EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
  }
}

// A region with dots or a slash is rejected before any host name is built, so no call is recorded
// at all.
TEST(WebIdentity, RegionThatIsNotOneLabelNeverReachesAHost) {
  TempDir dir;
  auto token_file = dir.write("token", "eyJ.token");
  FakeHttp http;
  WebIdentityProvider p({token_file, "R", "s"}, "sts.evil.example/x", http.caller(), "AWS_WEB_IDENTITY_TOKEN_FILE");
  auto got = message_of(p.provide_credentials());
  EXPECT_TRUE(got.starts_with("AWS_WEB_IDENTITY_TOKEN_FILE names a region that cannot be used: region "
                              "\"sts.evil.example/x\" cannot be part of an endpoint host name"))
      << got;
  EXPECT_TRUE(http.calls.empty());
}

// ---- SSO --------------------------------------------------------------------------

struct SsoScene {
  // The temp directory serves as the SSO token cache. config_path is only a name shown in
  // messages, since the config arrives as text.
  TempDir dir;
  std::string cache;
  ProfileFiles files;
  FakeHttp http;

  explicit SsoScene(const std::string& config) {
    cache = dir.path();
    files.config_path = "/cfg";
    EXPECT_TRUE(add_config_text(files, config));
  }
  // sso_params gives an error for bad settings and an empty optional for a profile that is not
  // SSO; resolve turns the empty optional into its own error. The clock is fixed at now,
  // 1'700'000'000 seconds by default, and a fresh provider is built on every call.
  core::Result<Credentials> resolve(const std::string& profile, std::int64_t now = 1'700'000'000) {
    auto params = sso_params(files, profile);
    if (!params) return core::fail(params.error());
    if (!*params) return core::fail(core::Error::make(core::ErrorKind::Credentials, "not an SSO profile"));
    SsoProvider p(**params, cache, http.caller(), [now] { return at(now); });
    return p.provide_credentials();
  }
};

// dev takes its start URL and region from the [sso-session corp] section, while legacy holds them
// inline. This is why the two derive cache names and login commands differently.
constexpr const char* kSsoConfig =
    "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev Role\n"
    "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
    "[profile legacy]\nsso_start_url = https://my-sso-portal.awsapps.com/start\nsso_region = us-east-1\n"
    "sso_account_id = 444455556666\nsso_role_name = Admin\n";

TEST(Sso, ProfileSettings) {
  SsoScene s(std::string(kSsoConfig) +
             "[profile nosection]\nsso_session = ghost\nsso_account_id = 1\nsso_role_name = r\n"
             "[profile partial]\nsso_start_url = https://x/start\nsso_account_id = 1\n"
             "[profile clash]\nsso_session = corp\nsso_region = us-west-2\nsso_account_id = 1\nsso_role_name = r\n"
             "[profile plain]\naws_access_key_id = A\n");
  auto dev = sso_params(s.files, "dev");
  ASSERT_TRUE(dev && *dev);
  EXPECT_EQ((*dev)->start_url, "https://corp.awsapps.com/start");
  EXPECT_EQ((*dev)->sso_region, "eu-west-1");
  EXPECT_EQ(sso_cache_file_name(**dev), "ee0bfd2552fbd840c02cc48b6e823320543c450f.json");  // SHA-1 of "corp"
  // The portal host comes from sso_region, and the space in the role name is encoded as %20 in the
  // query.
  EXPECT_EQ(sso_portal_url(**dev),
            "https://portal.sso.eu-west-1.amazonaws.com/federation/credentials?role_name=Dev%20Role"
            "&account_id=111122223333");
  // When a session is present the login command names it; legacy below has none, so its command
  // names the profile.
  EXPECT_EQ(sso_login_command(**dev), "aws sso login --sso-session corp");
  auto legacy = sso_params(s.files, "legacy");
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_FALSE((*legacy)->session_name);
  // SHA-1 of the start URL.
  EXPECT_EQ(sso_cache_file_name(**legacy), "c7aaaf71fcc8777ae2475525ed049d39fe16c484.json");
  EXPECT_EQ(sso_login_command(**legacy), "aws sso login --profile legacy");

  // A profile without SSO settings is a success holding an empty optional, not an error.
  auto plain = sso_params(s.files, "plain");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  struct Row {
    const char* profile;
    const char* message;
  } rows[] = {
      {"nosection", "profile \"nosection\" names sso_session \"ghost\", but /cfg has no [sso-session ghost] section"},
      {"partial", "profile \"partial\" signs in through SSO but lacks sso_region, sso_role_name; add them"},
      {"clash", "profile \"clash\" and its sso-session \"corp\" give different values of sso_region"},
  };
  for (const auto& r : rows) {
    auto got = sso_params(s.files, r.profile);
    ASSERT_FALSE(got) << r.profile;
    EXPECT_TRUE(got.error().message().starts_with(r.message)) << got.error().message();
  }
}

TEST(Sso, RegionThatIsNotOneLabelNeverReachesAHost) {
  SsoScene s("[profile dev]\nsso_start_url = https://x/start\nsso_region = evil.example/x\n"
             "sso_account_id = 1\nsso_role_name = r\n");
  auto params = sso_params(s.files, "dev");
  ASSERT_TRUE(params && *params);
  // The token file is valid and unexpired, so the failure can only come from the region check made
  // before the portal call. The message must not quote the token.
  s.dir.write(sso_cache_file_name(**params), R"({"accessToken":"SSO-TOKEN","expiresAt":"2099-01-01T00:00:00Z"})");
  auto got = s.resolve("dev");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("names a region that cannot be used"), std::string::npos)
      << got.error().message();
  EXPECT_EQ(got.error().message().find("SSO-TOKEN"), std::string::npos);
  EXPECT_TRUE(s.http.calls.empty());
}

// The fake now of 1'700'000'000 s is 2023-11-14T22:13:20Z, so this token, expiring at 23:00, is
// still valid.
TEST(Sso, TradesTheCachedTokenAtThePortal) {
  SsoScene s(kSsoConfig);
  s.dir.write("ee0bfd2552fbd840c02cc48b6e823320543c450f.json",
              R"({"accessToken":"SSO-TOKEN","expiresAt":"2023-11-14T23:00:00Z","region":"eu-west-1"})");
  s.http.on("GET https://portal.sso.eu-west-1.amazonaws.com/federation/credentials", 200,
            R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"x","sessionToken":"st",)"
            R"("expiration":1700003600000}})");
  auto c = s.resolve("dev");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIASSO");
  EXPECT_EQ(c->session_token, "st");
  EXPECT_EQ(format_timestamp(*c->expires_at), "2023-11-14T23:13:20Z");
  ASSERT_EQ(s.http.calls.size(), 1u);
  // The cached accessToken travels in this header, not in an authorization header.
  EXPECT_EQ(header(s.http.calls[0], "x-amz-sso_bearer_token"), "SSO-TOKEN");
}

TEST(Sso, TokenAndPortalFailuresSayHowToLogIn) {
  // The rows cover: no cache file for either style, a token that expired at 22:00 (before the fake
  // now) with a Z or a "UTC" suffix, a non-JSON file, a file without accessToken, a 401 whose JSON
  // message is quoted, a 500 with a non-JSON body, and a 200 answer without an expiration.
  struct Row {
    const char* profile;
    const char* token_file;  // nullptr: none
    std::uint16_t status;
    const char* body;
    const char* message;
  } rows[] = {
      {"dev", nullptr, 200, "", "there is no SSO token for sso-session \"corp\" (profile \"dev\") in "},
      {"legacy", nullptr, 200, "", "there is no SSO token for profile \"legacy\" in "},
      {"dev", R"({"accessToken":"SECRET-never-shown","expiresAt":"2023-11-14T22:00:00Z"})", 200, "",
       "the SSO token of sso-session \"corp\" (profile \"dev\") expired at 2023-11-14T22:00:00Z; run `aws sso login "
       "--sso-session corp` and try again"},
      {"legacy", R"({"accessToken":"SECRET-never-shown","expiresAt":"2023-11-14T22:00:00UTC"})", 200, "",
       "the SSO token of profile \"legacy\" expired at 2023-11-14T22:00:00Z; run `aws sso login --profile legacy`"},
      {"dev", "SECRET-never-shown", 200, "", "the SSO token file "},
      {"dev", R"({"expiresAt":"2099-01-01T00:00:00Z"})", 200, "", "the SSO token file "},
      {"dev", R"({"accessToken":"SECRET-never-shown","expiresAt":"2099-01-01T00:00:00Z"})", 401,
       R"({"message":"Session token not found or invalid"})",
       "the SSO portal (GetRoleCredentials for role Dev Role in account 111122223333, sso-session \"corp\" (profile "
       "\"dev\")) refused the cached token (HTTP 401, Session token not found or invalid); run `aws sso login "
       "--sso-session corp`"},
      {"dev", R"({"accessToken":"SECRET-never-shown","expiresAt":"2099-01-01T00:00:00Z"})", 500, "oops",
       "the SSO portal (GetRoleCredentials for role Dev Role in account 111122223333, sso-session \"corp\" (profile "
       "\"dev\")) answered HTTP 500 (no error text)"},
      {"dev", R"({"accessToken":"SECRET-never-shown","expiresAt":"2099-01-01T00:00:00Z"})", 200,
       R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"SECRET-never-shown","sessionToken":"t"}})",
       "the SSO portal (GetRoleCredentials for role Dev Role in account 111122223333, sso-session \"corp\" (profile "
       "\"dev\")) answered without roleCredentials.expiration"},
  };
  for (const auto& r : rows) {
    SsoScene s(kSsoConfig);
    auto params = sso_params(s.files, r.profile);
    ASSERT_TRUE(params && *params);
    if (r.token_file != nullptr) s.dir.write(sso_cache_file_name(**params), r.token_file);
    // The route key is cut from the portal URL at '?', matching how FakeHttp strips the query.
    s.http.on("GET " + sso_portal_url(**params).substr(0, sso_portal_url(**params).find('?')), r.status, r.body);
    auto got = message_of(s.resolve(r.profile));
    EXPECT_TRUE(got.starts_with(r.message)) << got;
    EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
  }
}

// ---- container endpoint -----------------------------------------------------------

TEST(Container, EndpointAndAllowedHosts) {
  struct Row {
    std::map<std::string, std::string, std::less<>> env;
    const char* expect;  // the URL, "" for none, or "error: " and the message's start
  } rows[] = {
      {{}, ""},
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds?id=1"}}, "http://169.254.170.2/v2/creds?id=1"},
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/rel"}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/x"}},
       "http://169.254.170.2/rel"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/creds"}}, "http://127.0.0.1:8080/creds"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.3.4.5/creds"}}, "http://127.3.4.5/creds"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:80/creds"}}, "http://[::1]:80/creds"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost/creds"}}, "http://localhost/creds"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/v1/credentials"}},
       "http://169.254.170.23/v1/credentials"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:ec2::23]/v1/credentials"}},
       "http://[fd00:ec2::23]/v1/credentials"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example.com/x"}}, "https://creds.example.com/x"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/x"}},
       "error: AWS_CONTAINER_CREDENTIALS_FULL_URI names host \"creds.example.com\" over plain http"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.169.254/x"}},
       "error: AWS_CONTAINER_CREDENTIALS_FULL_URI names host \"169.254.169.254\" over plain http"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost.evil.example/x"}},
       "error: AWS_CONTAINER_CREDENTIALS_FULL_URI names host"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "ftp://127.0.0.1/x"}},
       "error: AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http:// or https:// URL"},
  };
  for (const auto& r : rows) {
    auto got = container_endpoint(map_environment(r.env));
    // A success holding an empty optional, when neither variable is set, shows as "".
    std::string shown = !got ? "error: " + got.error().message() : got->value_or("");
    if (std::string_view(r.expect).starts_with("error: ")) {
      EXPECT_TRUE(shown.starts_with(r.expect)) << shown;
    } else {
      EXPECT_EQ(shown, r.expect);
    }
  }
}

// The token file wins over the variable. It is read again on every call, so the rotated content
// appears on the next request, and its trailing newline is dropped ("from-file\n" becomes
// "from-file").
TEST(Container, AuthorizationTokenFileWinsAndIsReadOnEveryCall) {
  TempDir dir;
  auto file = dir.write("token", "from-file\n");
  FakeHttp http;
  http.on("GET http://127.0.0.1:9/creds", 200, credentials_json("ASIACONT"));
  std::map<std::string, std::string, std::less<>> env{{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "from-env"},
                                                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", file}};
  ContainerProvider p("http://127.0.0.1:9/creds", map_environment(env), http.caller());
  auto c = p.provide_credentials();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIACONT");
  EXPECT_EQ(c->session_token, "TOKEN-ASIACONT");
  EXPECT_EQ(header(http.calls.back(), "authorization"), "from-file");
  dir.write("token", "rotated");
  ASSERT_TRUE(p.provide_credentials());
  EXPECT_EQ(header(http.calls.back(), "authorization"), "rotated");

  // With the file variable removed, the token comes from AWS_CONTAINER_AUTHORIZATION_TOKEN itself.
  env.erase("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  ContainerProvider by_env("http://127.0.0.1:9/creds", map_environment(env), http.caller());
  ASSERT_TRUE(by_env.provide_credentials());
  EXPECT_EQ(header(http.calls.back(), "authorization"), "from-env");
}

TEST(Container, Failures) {
  TempDir dir;
  // The calls column shows that an unreadable token file or a token with a line break fails before
  // any request is sent. A 500 is sent twice, while a 403 or a bad 200 body is sent once.
  struct Row {
    std::map<std::string, std::string, std::less<>> env;
    std::uint16_t status;
    std::string body;
    const char* message;
    std::size_t calls;
  } rows[] = {
      {{{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir.path() + "/none"}}, 200, credentials_json("A"),
       "could not read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE ", 0},
      {{{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nInjected: SECRET-never-shown"}}, 200, credentials_json("A"),
       "AWS_CONTAINER_AUTHORIZATION_TOKEN holds a line break", 0},
      {{}, 403, R"({"code":"AccessDenied","message":"bad token"})",
       "the container credentials endpoint http://127.0.0.1:9/creds answered HTTP 403 (AccessDenied: bad token)", 1},
      {{}, 500, "", "the container credentials endpoint http://127.0.0.1:9/creds answered HTTP 500 (no error text)",
       2},
      {{}, 200, "SECRET-never-shown",
       "the container credentials endpoint http://127.0.0.1:9/creds answered with a body that is not a JSON object", 1},
      {{}, 200, R"({"AccessKeyId":"A","Token":"SECRET-never-shown"})",
       "the container credentials endpoint http://127.0.0.1:9/creds answered without SecretAccessKey", 1},
      {{}, 200, R"({"AccessKeyId":"A","SecretAccessKey":"SECRET-never-shown","Expiration":"soon"})",
       "the container credentials endpoint http://127.0.0.1:9/creds answered with an Expiration that is not", 1},
      // A Code that quotes the authorization token across its 100-character cut.
      {{{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "SECRET-never-shown-container-token"}}, 200,
       R"({"Code":")" + std::string(90, 'x') + R"(SECRET-never-shown-container-token","AccessKeyId":"A"})",
       "the container credentials endpoint http://127.0.0.1:9/creds reported Code \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx<redacted>\" instead of \"Success\"",
       1},
  };
  for (const auto& r : rows) {
    FakeHttp http;
    http.on("GET http://127.0.0.1:9/creds", r.status, r.body);
    // The query carries kSecret. The messages show the URL without it, and FakeHttp still routes
    // the call because the query is cut off its key.
    ContainerProvider p("http://127.0.0.1:9/creds?key=SECRET-never-shown", map_environment(r.env), http.caller());
    auto got = message_of(p.provide_credentials());
    EXPECT_TRUE(got.starts_with(r.message)) << got;
    EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
    EXPECT_EQ(http.calls.size(), r.calls) << got;
  }
}

// ---- instance metadata ------------------------------------------------------------

struct ImdsScene {
  FakeHttp http;
  ImdsScene() {
    // The token request is refused with 400 unless it asks for a TTL header of "21600".
    http.routes["PUT http://127.0.0.1:9/latest/api/token"] = [](const HttpCall& c) -> core::Result<HttpAnswer> {
      if (header(c, "x-aws-ec2-metadata-token-ttl-seconds") != "21600") return HttpAnswer{400, ""};
      return HttpAnswer{200, "IMDS-SESSION"};
    };
    // The role list is refused with 401 unless the session token from the PUT is sent back.
    http.routes["GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/"] =
        [](const HttpCall& c) -> core::Result<HttpAnswer> {
      if (header(c, "x-aws-ec2-metadata-token") != "IMDS-SESSION") return HttpAnswer{401, ""};
      // The trailing newline must be trimmed, since the credentials route below is keyed on
      // "web-role" alone.
      return HttpAnswer{200, "web-role\n"};
    };
    http.on("GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/web-role", 200,
            credentials_json("ASIAIMDS"));
  }
  // A fresh provider per fetch, pointed at loopback with a 50 ms timeout that every call must
  // carry.
  core::Result<Credentials> fetch() { return ImdsProvider("http://127.0.0.1:9", http.caller(), 50ms).provide_credentials(); }
};

TEST(Imds, TokenThenRoleThenCredentials) {
  ImdsScene s;
  auto c = s.fetch();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIAIMDS");
  // Exactly three calls are made, in order: PUT token, GET role list, GET that role's credentials.
  ASSERT_EQ(s.http.calls.size(), 3u);
  for (const auto& call : s.http.calls) EXPECT_EQ(call.timeout, 50ms);
  EXPECT_EQ(header(s.http.calls[2], "x-aws-ec2-metadata-token"), "IMDS-SESSION");

  std::map<std::string, std::string, std::less<>> env{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9//"},
                                                      {"AWS_EC2_METADATA_DISABLED", "TRUE"}};
  EXPECT_EQ(imds_endpoint(map_environment(env)), "http://127.0.0.1:9");
  EXPECT_EQ(imds_endpoint(map_environment({})), "http://169.254.169.254");
  EXPECT_TRUE(imds_disabled(map_environment(env)));
  EXPECT_FALSE(imds_disabled(map_environment({{"AWS_EC2_METADATA_DISABLED", "false"}})));
}

TEST(Imds, Failures) {
  // Returns a Retryable error, which the provider treats differently from an HTTP status.
  auto unreachable_error = [](const HttpCall&) -> core::Result<HttpAnswer> {
    // What the HTTP client reports for a refused connection.
    return core::fail(core::Error::make(core::ErrorKind::Retryable, "connection refused"));
  };
  struct Row {
    const char* name;
    std::function<void(FakeHttp&)> script;
    const char* message;
    std::size_t calls;
  } rows[] = {
      {"no role", [](FakeHttp& h) { h.on("GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/", 404, ""); },
       "the instance metadata service at http://127.0.0.1:9 reports no IAM role attached to this instance", 2},
      {"token refused", [](FakeHttp& h) { h.on("PUT http://127.0.0.1:9/latest/api/token", 403, ""); },
       "the instance metadata service at http://127.0.0.1:9 answered HTTP 403 to the session token request", 1},
      {"server fault retried once",
       [](FakeHttp& h) { h.on("GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/web-role", 500, ""); },
       "the instance metadata service at http://127.0.0.1:9 (role \"web-role\") answered HTTP 500", 4},
      {"bad document",
       [](FakeHttp& h) {
         h.on("GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/web-role", 200,
              R"({"Code":"AssumeRoleUnauthorizedAccess","AccessKeyId":"A","SecretAccessKey":"SECRET-never-shown"})");
       },
       "the instance metadata service at http://127.0.0.1:9 (role \"web-role\") reported Code "
       "\"AssumeRoleUnauthorizedAccess\"",
       3},
      {"a Code quoting the session token across its cut",
       [](FakeHttp& h) {
         h.on("GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/web-role", 200,
              R"({"Code":")" + std::string(92, 'x') + R"(IMDS-SESSION","AccessKeyId":"A"})");
       },
       "the instance metadata service at http://127.0.0.1:9 (role \"web-role\") reported Code \"xxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx<redacted>\" instead of \"Success\"",
       3},
      {"dropped connection", [&](FakeHttp& h) { h.routes["PUT http://127.0.0.1:9/latest/api/token"] = unreachable_error; },
       "the instance metadata service at http://127.0.0.1:9 failed while issuing a session token: connection refused",
       2},
  };
  for (const auto& r : rows) {
    ImdsScene s;
    r.script(s.http);
    auto got = message_of(s.fetch());
    EXPECT_TRUE(got.starts_with(r.message)) << r.name << ": " << got;
    EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
    EXPECT_EQ(s.http.calls.size(), r.calls) << r.name;
  }
}

TEST(Imds, AnAbsentServiceCostsOneShortTimeOut) {
  // Nothing listens on this loopback port: the refused connection fails at once, untried again.
  auto http = make_http_caller();
  ASSERT_TRUE(http);
  auto start = std::chrono::steady_clock::now();
  // Uses the real HTTP client. The 1500 ms bound leaves room for at most one 1000 ms wait.
  auto got = ImdsProvider("http://127.0.0.1:9", *http, 1000ms).provide_credentials();
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(got.error().message().starts_with("the instance metadata service at http://127.0.0.1:9 did not answer"))
      << got.error().message();
}

// ---- the default chain ------------------------------------------------------------

struct ChainScene {
  // HOME, both profile files and the metadata endpoint all point into the temp directory or at
  // loopback. Every source has a route whose key id names it (WEBID, CONTAINER, IMDS, SSO), so the
  // winning source shows in access_key_id.
  TempDir dir;
  FakeHttp http;
  std::map<std::string, std::string, std::less<>> env;

  ChainScene() {
    env["HOME"] = dir.path();
    env["AWS_CONFIG_FILE"] = dir.path() + "/config";
    env["AWS_SHARED_CREDENTIALS_FILE"] = dir.path() + "/credentials";
    env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:9";
    http.on("POST https://sts.us-east-1.amazonaws.com/", 200, web_identity_answer("WEBID"));
    http.on("GET http://127.0.0.1:9/creds", 200, credentials_json("CONTAINER"));
    http.on("PUT http://127.0.0.1:9/latest/api/token", 200, "S");
    http.on("GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/", 200, "role");
    http.on("GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/role", 200, credentials_json("IMDS"));
    http.on("GET https://portal.sso.us-east-1.amazonaws.com/federation/credentials", 200,
            R"({"roleCredentials":{"accessKeyId":"SSO","secretAccessKey":"x","sessionToken":"t",)"
            R"("expiration":4102444800000}})");
    // The cache file name is the one the Sso tests give for sso-session "corp", so SSO profiles
    // naming that session find this token.
    std::filesystem::create_directories(dir.path() + "/.aws/sso/cache");
    dir.write(".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json",
              R"({"accessToken":"T","expiresAt":"2099-01-01T00:00:00Z"})");
    // "~/token" in the env sets and configs expands against HOME to this file.
    dir.write("token", "jwt");
  }
  // The region matches the routed STS and portal hosts. The fake STS puts "ROLE<-" before the key
  // id of the source credentials, so a role assumed on top of another source shows as, for
  // example, "ROLE<-CONTAINER".
  ChainSettings settings() {
    ChainSettings s;
    s.env = map_environment(env);
    s.region = "us-east-1";
    s.http = http.caller();
    s.sts = [](const StsRequest& r) -> core::Result<StsResponse> {
      return StsResponse{200,
                         "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ROLE<-" +
                             r.credentials.access_key_id +
                             "</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
                             "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
                             "</AssumeRoleResponse>"};
    };
    return s;
  }
};

TEST(DefaultChain, WhichSourceWins) {
  // Named variable sets that a row merges into the scene's environment.
  const std::map<std::string, std::map<std::string, std::string, std::less<>>> sets{
      {"env", {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}}},
      {"webid", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "~/token"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}}},
      {"container", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/creds"}}},
      {"imds-off", {{"AWS_EC2_METADATA_DISABLED", "true"}}},
  };
  const std::string static_keys = "[default]\naws_access_key_id = PROFILE\naws_secret_access_key = s\n";
  const std::string sso =
      "[default]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\naws_access_key_id = KEYS\n"
      "aws_secret_access_key = s\n[sso-session corp]\nsso_start_url = https://corp/start\nsso_region = us-east-1\n";
  const std::string role = "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = EcsContainer\n";
  const std::string web_profile =
      "[default]\nweb_identity_token_file = ~/token\nrole_arn = arn:aws:iam::1:role/p\n"
      "credential_process = echo never-run\n";
  struct Row {
    std::vector<const char*> sets;
    std::string config;
    const char* expect;
  } rows[] = {
      {{"env", "webid", "container"}, static_keys, "ENV"},
      {{"webid", "container"}, static_keys, "PROFILE"},
      {{"webid", "container"}, "", "WEBID"},
      {{"container"}, "", "CONTAINER"},
      {{}, "", "IMDS"},
      {{"imds-off"}, "", "error: no credential source is configured ("},
      {{"webid", "container"}, sso, "SSO"},
      {{"container"}, role, "ROLE<-CONTAINER"},
      {{"container"}, web_profile, "WEBID"},
      {{"imds-off"}, "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Ec2InstanceMetadata\n",
       "error: credential_source = Ec2InstanceMetadata, but AWS_EC2_METADATA_DISABLED"},
      {{}, "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Ec2InstanceMetadata\n", "ROLE<-IMDS"},
      {{"container"},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = s\n[profile s]\nsso_session = corp\n"
       "sso_account_id = 1\nsso_role_name = r\n[sso-session corp]\nsso_start_url = https://corp/start\n"
       "sso_region = us-east-1\n",
       "ROLE<-SSO"},
      {{"container"},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = w\n[profile w]\n"
       "web_identity_token_file = ~/token\nrole_arn = arn:aws:iam::1:role/w\n",
       "ROLE<-WEBID"},
      {{"container"}, "[default]\nweb_identity_token_file = ~/token\n",
       "error: profile \"default\" needs both web_identity_token_file and role_arn"},
  };
  // A fresh scene per row; the label lists the merged sets for the failure output.
  for (const auto& r : rows) {
    ChainScene s;
    std::string label;
    for (const auto* name : r.sets) {
      label += std::string(name) + " ";
      for (const auto& [k, v] : sets.at(name)) s.env[k] = v;
    }
    // Written even when empty, so the config file always exists.
    s.dir.write("config", r.config);
    auto got = make_default_chain(s.settings())->provide_credentials();
    std::string shown = got ? got->access_key_id : "error: " + got.error().message();
    EXPECT_TRUE(shown.starts_with(r.expect)) << label << "/ " << r.config << "-> " << shown;
  }
}

TEST(DefaultChain, NothingConfiguredNamesEverySource) {
  ChainScene s;
  s.env["AWS_EC2_METADATA_DISABLED"] = "true";
  // With the metadata service off, no source makes an HTTP call, yet the message gives one reason
  // per source in chain order, inside one pair of parentheses.
  auto got = make_default_chain(s.settings())->provide_credentials();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), core::ErrorKind::Credentials);
  const auto& m = got.error().message();
  EXPECT_TRUE(m.starts_with("no credential source is configured (AWS_ACCESS_KEY_ID is not set; profile \"default\" "
                            "holds no credentials in "))
      << m;
  EXPECT_TRUE(m.ends_with("; AWS_WEB_IDENTITY_TOKEN_FILE is not set; neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI "
                          "nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set; the instance metadata service is switched "
                          "off by AWS_EC2_METADATA_DISABLED)"))
      << m;
  EXPECT_TRUE(s.http.calls.empty());

  // With the service on but answering badly, its reason joins the others.
  s.env.erase("AWS_EC2_METADATA_DISABLED");
  // A 405 on the token request becomes the last reason, with an added hint about IMDSv2.
  s.http.on("PUT http://127.0.0.1:9/latest/api/token", 405, "");
  auto bad = make_default_chain(s.settings())->provide_credentials();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("AWS_WEB_IDENTITY_TOKEN_FILE is not set; "), std::string::npos);
  EXPECT_TRUE(bad.error().message().ends_with(
      "the instance metadata service at http://127.0.0.1:9 answered HTTP 405 to the session token request (IMDSv2); "
      "check that the instance allows IMDSv2 and, in a container, that the metadata hop limit reaches it)"))
      << bad.error().message();
}

TEST(DefaultChain, ConcurrentCallersShareOneRefresh) {
  ChainScene s;
  std::atomic<int> fetches{0};
  // Shared through a pointer so the copied clock lambda and the route handler read the same value
  // across threads.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  // Credentials valid for ten minutes after each fetch; the fetch is slow enough for every
  // caller to arrive while it runs.
  s.http.routes["GET http://127.0.0.1:9/creds"] = [&](const HttpCall&) -> core::Result<HttpAnswer> {
    // Each fetch gets a number, so the key id C1 or C2 tells which fetch a caller was served by.
    int n = ++fetches;
    std::this_thread::sleep_for(100ms);
    // Worked through: the first fetch at 1'700'000'000 expires at 1'700'000'600. After the 301 s
    // step, 299 s remain.
    return HttpAnswer{200, credentials_json("C" + std::to_string(n), format_timestamp(at(*now + 600)))};
  };
  s.env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://127.0.0.1:9/creds";
  auto settings = s.settings();
  // The chain's expiry checks run on this fake clock, not on real time.
  settings.clock = [now] { return at(now->load()); };
  auto chain = make_default_chain(settings);

  auto burst = [&] {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each thread writes only its own slot and the vector never
    // reallocates.
    std::vector<std::string> keys(8);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] { keys[i] = message_of(chain->provide_credentials()); });
    }
    for (auto& t : threads) t.join();
    return keys;
  };
  // Eight concurrent callers caused one fetch and all got its key.
  for (const auto& k : burst()) EXPECT_EQ(k, "ok C1");
  EXPECT_EQ(fetches.load(), 1);
  *now += 301;  // inside the refresh window, not yet expired
  auto second = burst();
  // The second burst triggered exactly one refresh, not one per caller.
  EXPECT_EQ(fetches.load(), 2);
  // The callers that came while the refresh ran were served the still-valid credentials.
  for (const auto& k : second) EXPECT_TRUE(k == "ok C1" || k == "ok C2") << k;
  // Once the refresh is done, every later caller gets its result.
  EXPECT_EQ(message_of(chain->provide_credentials()), "ok C2");
}

}  // namespace
}  // namespace tarnwick::edges::aws
