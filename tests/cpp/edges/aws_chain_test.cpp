/*
 * Tests the local credential chain that make_local_chain returns. They cover the order in which
 * environment keys, the shared credentials file, credential_process and config-file keys are
 * tried, role profiles assumed through a recording STS caller, the error texts for broken profiles
 * and the caching of expiring process credentials. Each Scene writes its config and credentials
 * files to a temporary directory and points the environment at them. settings() then adds a fixed
 * region, a clock fixed at 1,700,000,000 seconds and the STS caller, so every result depends only
 * on the files, the environment and that time.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "aws_test_support.hpp"
#include "edges/aws/chain.hpp"

namespace tarnwick::edges::aws {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// An STS stand-in: answers every AssumeRole with a key id that names the role and the key
// it was signed with, so a test can read the whole chain off the result.
struct FakeSts {
  // Holds every AssumeRole request in call order, so tests can check its body, region and signing
  // credentials.
  std::vector<StsRequest> requests;
  StsCaller caller() {
    return [this](const StsRequest& r) -> core::Result<StsResponse> {
      requests.push_back(r);
      // Adding 8 skips "RoleArn=", and the role runs to the next '&'. If no '&' follows, substr
      // clamps the count and takes the rest of the body.
      auto arn_at = r.body.find("RoleArn=") + 8;
      auto role = r.body.substr(arn_at, r.body.find('&', arn_at) - arn_at);
      // The key id is "role<-signer", so a chained result such as R-top<-R-mid<-BASE reads right
      // to left from the source keys. Every answer has secret S, token T and a distant expiration.
      auto body = "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + role + "<-" +
                  r.credentials.access_key_id +
                  "</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T</SessionToken>"
                  "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
                  "</AssumeRoleResponse>";
      return StsResponse{200, body};
    };
  }
};

struct Scene {
  TempDir dir;
  FakeSts sts;
  std::map<std::string, std::string, std::less<>> env;

  // Both files are always written, even when empty, and tests may add more variables to env before
  // resolving.
  Scene(const std::string& config, const std::string& credentials) {
    env["AWS_CONFIG_FILE"] = dir.write("config", config);
    env["AWS_SHARED_CREDENTIALS_FILE"] = dir.write("credentials", credentials);
  }
  ChainSettings settings() {
    ChainSettings s;
    // settings() copies env each time it is called, so a change to env takes effect at the next
    // resolve().
    s.env = map_environment(env);
    s.region = "us-east-1";
    s.sts = sts.caller();
    // This fixed time also shows up in the default role session name, tarnwick-session-1700000000.
    s.clock = [] { return std::chrono::system_clock::time_point{} + 1'700'000'000s; };
    s.process_timeout = 5s;
    return s;
  }
  // Each call builds a new chain, so no cached credentials carry over between resolves in a test.
  core::Result<Credentials> resolve() { return make_local_chain(settings())->provide_credentials(); }
};

// Gives the key id, or the error text behind an "error: " prefix, so rows can compare both with
// one prefix check.
std::string key_or_error(const core::Result<Credentials>& c) {
  return c ? c->access_key_id : "error: " + c.error().message();
}

TEST(LocalChain, Precedence) {
  // An empty AWS_ACCESS_KEY_ID counts as unset. The credentials file names a section after the
  // profile itself, while the config file needs "profile dev". Within one profile, role_arn is
  // used before static keys and credential_process before static keys.
  struct Row {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const char* config;
    const char* credentials;
    const char* expect;
  } rows[] = {
      {"environment first", {{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n", "", "ENV"},
      {"empty env key falls through", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n", "", "CFG"},
      {"credentials file before config file", {},
       "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n",
       "[default]\naws_access_key_id = CRED\naws_secret_access_key = s\n", "CRED"},
      {"credentials file before process", {},
       "[default]\ncredential_process = echo '{\"Version\":1,\"AccessKeyId\":\"PROC\",\"SecretAccessKey\":\"s\"}'\n",
       "[default]\naws_access_key_id = CRED\naws_secret_access_key = s\n", "CRED"},
      {"process before config-file keys", {},
       "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n"
       "credential_process = echo '{\"Version\":1,\"AccessKeyId\":\"PROC\",\"SecretAccessKey\":\"s\"}'\n",
       "", "PROC"},
      {"role before static keys", {},
       "[default]\nrole_arn = R1\nsource_profile = base\naws_access_key_id = CFG\naws_secret_access_key = s\n"
       "[profile base]\naws_access_key_id = BASE\naws_secret_access_key = s\n",
       "", "R1<-BASE"},
      {"AWS_PROFILE selects", {{"AWS_PROFILE", "dev"}},
       "[default]\naws_access_key_id = CFG\naws_secret_access_key = s\n"
       "[profile dev]\naws_access_key_id = DEV\naws_secret_access_key = s\n",
       "", "DEV"},
      {"credentials file takes the name as written", {{"AWS_PROFILE", "dev"}}, "",
       "[dev]\naws_access_key_id = CREDDEV\naws_secret_access_key = s\n", "CREDDEV"},
      {"config file needs the prefix", {{"AWS_PROFILE", "dev"}},
       "[dev]\naws_access_key_id = NOPE\naws_secret_access_key = s\n", "",
       "error: the profile \"dev\" named by AWS_PROFILE is in neither"},
      {"nothing anywhere", {}, "", "", "error: no credential source is configured (AWS_ACCESS_KEY_ID is not set; profile \"default\" holds no credentials in"},
      {"env key without secret", {{"AWS_ACCESS_KEY_ID", "ENV"}}, "", "",
       "error: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"profile key without secret", {}, "", "[default]\naws_access_key_id = K\n",
       "error: profile \"default\" in "},
  };
  // Each row gets a fresh Scene. Its variables are merged over the two file-path variables.
  for (auto& r : rows) {
    Scene s(r.config, r.credentials);
    for (auto& [k, v] : r.env) s.env[k] = v;
    auto got = key_or_error(s.resolve());
    // Only a prefix is compared, because several messages go on to name the temporary file paths.
    EXPECT_TRUE(got.starts_with(r.expect)) << r.name << ": " << got;
  }
}

TEST(LocalChain, SessionTokenAndFileErrors) {
  // A session token in the profile is passed through with the keys.
  Scene s("[default]\naws_access_key_id = K\naws_secret_access_key = S\naws_session_token = T\n", "");
  auto c = s.resolve();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->session_token, "T");

  // The whitespace-only fourth line is accepted, and the bare fifth line is refused. The exact
  // comparison shows that the message carries the file's path and the line number, and none of
  // that line's text.
  Scene bad("[default]\naws_access_key_id = K\naws_secret_access_key = TOPSECRET\n  \nTOPSECRET2\n", "");
  auto e = bad.resolve();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "could not read the AWS config file " + bad.env["AWS_CONFIG_FILE"] +
                ": line 5: the line is neither a [section] header, a key = value setting nor a comment. Fix the "
                "file, or point AWS_CONFIG_FILE at another one.");
}

TEST(LocalChain, RoleChainsAndTheirParameters) {
  // top assumes R-top from mid, which assumes R-mid from base. top also sets its own session name,
  // external id and duration.
  Scene s(
      "[profile top]\nrole_arn = R-top\nsource_profile = mid\nrole_session_name = mine\nexternal_id = x y\n"
      "duration_seconds = 1800\n"
      "[profile mid]\nrole_arn = R-mid\nsource_profile = base\n"
      "[profile base]\nrole_arn = R-ignored\nsource_profile = base\naws_access_key_id = BASE\n"
      "aws_secret_access_key = s\n"
      "[profile envsrc]\nrole_arn = R-env\ncredential_source = Environment\n",
      "");
  s.env["AWS_PROFILE"] = "top";
  auto c = s.resolve();
  ASSERT_TRUE(c) << c.error().message();
  // Read right to left: BASE signs the R-mid call, and R-mid's credentials sign the R-top call.
  EXPECT_EQ(c->access_key_id, "R-top<-R-mid<-BASE");
  // Only two calls are made: base's static keys end the chain, and base's own role is not assumed
  // when base is reached as a source.
  ASSERT_EQ(s.sts.requests.size(), 2u);
  // mid sets no session name, so the default is built from the fixed clock, and no ExternalId or
  // DurationSeconds is added.
  EXPECT_EQ(s.sts.requests[0].body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=R-mid&RoleSessionName=tarnwick-session-1700000000");
  // The space in the external id is percent-encoded as %20.
  EXPECT_EQ(s.sts.requests[1].body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=R-top&RoleSessionName=mine&ExternalId=x%20y"
            "&DurationSeconds=1800");
  EXPECT_EQ(s.sts.requests[1].region, "us-east-1");
  // The second call is signed with the secret that the first assumed role returned.
  EXPECT_EQ(s.sts.requests[1].credentials.secret_access_key, "S");

  // A profile that names itself takes its own static keys as the source.
  s.env["AWS_PROFILE"] = "base";
  // As the selected profile, base names itself as its source, so its static keys assume its own
  // role R-ignored.
  EXPECT_EQ(key_or_error(s.resolve()), "R-ignored<-BASE");

  s.env["AWS_PROFILE"] = "envsrc";
  // With credential_source = Environment and no keys in the environment, the role has no source
  // credentials.
  EXPECT_TRUE(key_or_error(s.resolve()).starts_with("error: could not get the source credentials to assume R-env "
                                                    "for profile \"envsrc\": the environment holds no credentials"));
  s.env["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  s.env["AWS_SECRET_ACCESS_KEY"] = "s";
  // Environment credentials come first in the chain, so they win over the profile...
  EXPECT_EQ(key_or_error(s.resolve()), "ENVKEY");
  // ...but as a role's credential_source they sign the AssumeRole call.
  auto settings = s.settings();
  // resolve_profile is called directly so the chain's environment step cannot answer first.
  auto files = load_profile_files(settings.env);
  ASSERT_TRUE(files);
  auto p = resolve_profile(*files, "envsrc", settings);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->provide_credentials()->access_key_id, "R-env<-ENVKEY");
}

TEST(LocalChain, BrokenRoleProfiles) {
  // Every case here fails while the profile is being read, before any STS call is made.
  struct Row {
    const char* profile;
    const char* message;
  } rows[] = {
      {"loop-a",
       "the source_profile chain loops: \"loop-a\" -> \"loop-b\" -> \"loop-a\"; make one profile of the chain hold "
       "credentials of its own"},
      {"self", "the source_profile chain loops: \"self\" -> \"self\"; make one profile of the chain hold credentials "
               "of its own"},
      {"both", "profile \"both\" has both source_profile and credential_source; keep the one that holds the "
               "credentials for assuming its role"},
      {"neither", "profile \"neither\" has role_arn but neither source_profile nor credential_source; add the one "
                  "that says which credentials assume the role"},
      {"missing-src", "the source_profile \"ghost\" of profile \"missing-src\" is in neither "},
      {"empty-src", "the source_profile \"empty\" of profile \"empty-src\" holds no credentials; give it static "
                    "keys, a credential_process or a role of its own"},
      {"bad-source", "profile \"bad-source\" has credential_source = \"Laptop\", which is not one of Environment, "
                     "Ec2InstanceMetadata or EcsContainer; correct it"},
      {"imds", "profile \"imds\" takes its source credentials from Ec2InstanceMetadata, which this client cannot "
               "reach here; use source_profile or credential_source = Environment"},
      {"bad-duration", "profile \"bad-duration\" has duration_seconds = \"1h\", which is not a whole number of "
                       "seconds from 900 to 43200; correct it or remove it for the default of one hour"},
      {"sso", "profile \"sso\" signs in through SSO, which this client cannot resolve here"},
  };
  // Each case gets its own profile, and k and empty exist only to serve as sources.
  Scene s(
      "[profile loop-a]\nrole_arn = A\nsource_profile = loop-b\n"
      "[profile loop-b]\nrole_arn = B\nsource_profile = loop-a\n"
      "[profile self]\nrole_arn = S\nsource_profile = self\n"
      "[profile both]\nrole_arn = X\nsource_profile = self\ncredential_source = Environment\n"
      "[profile neither]\nrole_arn = X\n"
      "[profile missing-src]\nrole_arn = X\nsource_profile = ghost\n"
      "[profile empty-src]\nrole_arn = X\nsource_profile = empty\n"
      "[profile empty]\nregion = us-east-1\n"
      "[profile bad-source]\nrole_arn = X\ncredential_source = Laptop\n"
      "[profile imds]\nrole_arn = X\ncredential_source = Ec2InstanceMetadata\n"
      "[profile bad-duration]\nrole_arn = X\nsource_profile = k\nduration_seconds = 1h\n"
      "[profile k]\naws_access_key_id = K\naws_secret_access_key = s\n"
      "[profile sso]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n",
      "");
  for (const auto& r : rows) {
    s.env["AWS_PROFILE"] = r.profile;
    auto got = key_or_error(s.resolve());
    EXPECT_TRUE(got.starts_with(std::string("error: ") + r.message)) << r.profile << ": " << got;
  }
  // No case reached STS, including bad-duration, whose source k has usable keys, so the duration
  // is checked before any call.
  EXPECT_TRUE(s.sts.requests.empty());
}

TEST(LocalChain, RoleWithoutStsClient) {
  Scene s("[default]\nrole_arn = R\nsource_profile = k\n[profile k]\naws_access_key_id = K\naws_secret_access_key = s\n",
          "");
  auto settings = s.settings();
  // Without an STS caller, a role profile cannot be resolved.
  settings.sts = nullptr;
  auto c = make_local_chain(settings)->provide_credentials();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("no STS client is configured"), std::string::npos) << c.error().message();

  // The STS caller is still null, yet the region error is reported, so the region is checked
  // first.
  settings.region.clear();
  auto r = make_local_chain(settings)->provide_credentials();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "profile \"default\" assumes a role, which needs a region for the STS call, and none was given");
}

TEST(LocalChain, CachesUntilNearExpiry) {
  Scene s("", "");
  // The process counts its runs in a file and reports credentials valid until ten minutes
  // after the fake clock's start.
  auto counter = s.dir.path() + "/runs";
  // Each run adds one to a counter file and prints key id P followed by the count, so the key id
  // shows how many times the process has run.
  auto script = s.dir.write("proc.sh",
                            "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
                                "\nprintf '{\"Version\":1,\"AccessKeyId\":\"P%s\",\"SecretAccessKey\":\"s\","
                                "\"Expiration\":\"2023-11-14T22:23:20Z\"}' $n\n");
  s.dir.write("config", "[default]\ncredential_process = sh " + script + "\n");
  // The clock lambda keeps a shared atomic, so moving the time below is seen by the chain's copy
  // of the clock.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  auto settings = s.settings();
  settings.clock = [now] { return std::chrono::system_clock::time_point{} + std::chrono::seconds(now->load()); };
  auto chain = make_local_chain(settings);
  // The first call runs the process.
  EXPECT_EQ(key_or_error(chain->provide_credentials()), "P1");
  // The second call is answered from the cache, since the key id is still P1 and the process did
  // not run again.
  EXPECT_EQ(key_or_error(chain->provide_credentials()), "P1");
  *now += 301;  // inside the five-minute window before 1'700'000'600
  // 301 seconds later only 299 remain before expiry, which is under five minutes, so the chain
  // runs the process again.
  EXPECT_EQ(key_or_error(chain->provide_credentials()), "P2");
}

}  // namespace
}  // namespace tarnwick::edges::aws
