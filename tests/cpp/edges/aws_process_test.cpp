#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "aws_test_support.hpp"
#include "edges/aws/process_source.hpp"

namespace tarnwick::edges::aws {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(CredentialProcess, ParsesVersionOneOutput) {
  auto c = parse_process_output(
      R"({"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "SECRET", "SessionToken": "TOKEN",
          "Expiration": "2030-01-02T03:04:05.250Z", "AccountId": "123456789012"})",
      "w");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AKID");
  EXPECT_EQ(c->secret_access_key, "SECRET");
  EXPECT_EQ(c->session_token, "TOKEN");
  ASSERT_TRUE(c->expires_at);
  EXPECT_EQ(format_timestamp(*c->expires_at), "2030-01-02T03:04:05Z");

  auto long_term = parse_process_output(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})", "w");
  ASSERT_TRUE(long_term);
  EXPECT_FALSE(long_term->session_token);
  EXPECT_FALSE(long_term->expires_at);
}

TEST(CredentialProcess, BadOutputNamesTheFaultNotTheSecret) {
  struct Row {
    const char* output;
    const char* part;
  } rows[] = {
      {"", "not JSON"},
      {"SECRETSECRET", "not JSON"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET")", "not JSON"},
      {"[1]", "not an object"},
      {R"({"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET"})", "no Version"},
      {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET"})", "Version 2"},
      {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"SECRETSECRET"})", "only Version 1"},
      {R"({"Version":1,"SecretAccessKey":"SECRETSECRET"})", "no AccessKeyId"},
      {R"({"Version":1,"AccessKeyId":"A"})", "no SecretAccessKey"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":7})", "SecretAccessKey that is not"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET","Expiration":"tomorrow"})",
       "Expiration that is not"},
      {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"SECRETSECRET","Expiration":"2030-01-02T03:04:05"})",
       "Expiration that is not"},
  };
  for (const auto& r : rows) {
    auto c = parse_process_output(r.output, "the credential_process of profile \"p\"");
    ASSERT_FALSE(c) << r.output;
    EXPECT_EQ(c.error().kind(), core::ErrorKind::Credentials);
    EXPECT_NE(c.error().message().find(r.part), std::string::npos) << c.error().message();
    EXPECT_TRUE(c.error().message().starts_with("the credential_process of profile \"p\"")) << c.error().message();
    EXPECT_EQ(c.error().message().find("SECRETSECRET"), std::string::npos) << c.error().message();
  }
}

TEST(CredentialProcess, RunsThroughTheShell) {
  ProcessProvider p(R"sh(printf '%s' '{"Version": 1, "AccessKeyId": "AK'"$((40+2))"'", "SecretAccessKey": "S"}'; echo noise >&2)sh",
                    "p", "/cfg", 5s);
  auto c = p.provide_credentials();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AK42");
}

TEST(CredentialProcess, FailureKeepsStderrOutOfTheMessage) {
  ProcessProvider p("echo SECRET-ON-STDERR >&2; echo SECRET-ON-STDOUT; exit 3", "dev", "/home/u/.aws/config", 5s);
  auto c = p.provide_credentials();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), core::ErrorKind::Credentials);
  EXPECT_EQ(c.error().message(),
            "the credential_process of profile \"dev\" exited with status 3; its error output went to standard "
            "error, not into this message. Run the command by hand to see it, then fix it in /home/u/.aws/config");
}

TEST(CredentialProcess, HangIsStoppedWithinItsTimeOut) {
  TempDir dir;
  // The shell starts a grandchild that holds stdout open too: the whole group must go.
  auto marker = dir.path() + "/survivor";
  auto command = "(sleep 3; touch " + marker + ") & sleep 30";
  ProcessProvider p(command, "slow", "/cfg", 300ms);
  auto start = std::chrono::steady_clock::now();
  auto c = p.provide_credentials();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "the credential_process of profile \"slow\" did not finish within 300 ms and was stopped; run the "
            "command by hand to see why it hangs, then fix it in /cfg");
  EXPECT_LT(took, 2s);
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a process of the group outlived the time-out";
}

TEST(CredentialProcess, EndlessOutputIsCut) {
  ProcessProvider p("yes SECRET", "loud", "/cfg", 10s);
  auto c = p.provide_credentials();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("more than 1 MiB"), std::string::npos) << c.error().message();
}

TEST(CredentialProcess, ExitBySignalAndMissingCommand) {
  ProcessProvider killed("kill -9 $$", "k", "/cfg", 5s);
  auto c = killed.provide_credentials();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("exited with status 137"), std::string::npos) << c.error().message();

  ProcessProvider missing("/nonexistent/helper --flag", "m", "/cfg", 5s);
  auto m = missing.provide_credentials();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("exited with status 127"), std::string::npos) << m.error().message();
}

TEST(CredentialProcess, HostThatIgnoresSigchld) {
  // Children are then reaped by the kernel; the output still decides.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGCHLD, &ignore, &old);
  ProcessProvider p(R"(echo '{"Version":1,"AccessKeyId":"AK","SecretAccessKey":"S"}')", "p", "/cfg", 5s);
  auto c = p.provide_credentials();
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AK");
}

}  // namespace
}  // namespace tarnwick::edges::aws
