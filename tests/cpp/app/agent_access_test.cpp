// Agent access and prompts: the files, the marker and its reading, the hand-off, the prompt's
// exec and the launch request, and the install's order against a scripted guest.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>


#include "app/agents/access.hpp"
#include "app/agents/guest.hpp"
#include "app/agents/options.hpp"
#include "app/agents/roster.hpp"
#include "app/agent_test_support.hpp"
#include "support/io_driver.hpp"

namespace tarnwick::app::agents {
namespace {

namespace asio = boost::asio;
using core::AgentKind;
using core::AgentSpec;
using core::ErrorKind;
using testing::lines;
using testing::spec;

// Builds an exec outcome whose defaults (no stderr text, no timeout, no signal) describe a clean
// exit, so each case sets only the fields it tests.
Outcome outcome(std::optional<std::int32_t> code, std::string err = "", bool timed_out = false,
                std::optional<std::int32_t> signal = std::nullopt) {
  Outcome o;
  o.exit_code = code;
  o.signal = signal;
  o.stderr_text = std::move(err);
  o.timed_out = timed_out;
  return o;
}

// An acknowledged exec's result.
ExecResult acked(std::optional<Outcome> o) {
  // Every test result uses the same exec id and the Acked phase, so only the outcome differs
  // between cases.
  ExecResult r;
  r.exec_id = "x";
  r.phase = Phase::Acked;
  r.outcome = std::move(o);
  return r;
}

// The keywords with `edit` applied to the defaults.
template <class F>
AgentLaunchKeywords keywords(F edit) {
  // Starts from default-constructed keywords so each launch case states only the fields it
  // changes, and the untouched ones show the defaults.
  AgentLaunchKeywords kw;
  edit(kw);
  return kw;
}

// An unlisted region is used as it stands, so its text flows straight into the exported region and
// into any endpoint host built from it.
const core::Region kWest2 = core::Region::unlisted("us-west-2");

// A ClaudeCode spec with no model or CLI version takes the default model, and its marker records
// the version as null; the env file is 0600 and the marker 0644.
TEST(AgentAccess, ClaudeCodeAloneWritesSixEnvLinesAndTheMarker) {
  auto uploads = access_uploads({spec(AgentKind::ClaudeCode)}, "TOKEN", kWest2);
  ASSERT_TRUE(uploads.has_value()) << uploads.error().message();
  ASSERT_EQ(uploads->size(), 2u);
  EXPECT_EQ((*uploads)[0].path, "/workspace/.agent-env");
  EXPECT_EQ((*uploads)[0].mode, "0600");
  EXPECT_EQ((*uploads)[0].bytes,
            "export HOME=\"/workspace\"\n"
            "export PATH=\"/usr/local/bin:/usr/bin:/bin\"\n"
            "export AWS_REGION=\"us-west-2\"\n"
            "export CLAUDE_CODE_USE_BEDROCK=\"1\"\n"
            "export ANTHROPIC_MODEL=\"global.anthropic.claude-opus-5\"\n"
            "export AWS_BEARER_TOKEN_BEDROCK=\"TOKEN\"\n");
  EXPECT_EQ((*uploads)[1], (GuestUpload{"/workspace/.agent-vm.json",
                                        "{\n"
                                        "  \"agents\": [\n"
                                        "    {\n"
                                        "      \"agent\": \"claude-code\",\n"
                                        "      \"cliVersion\": null,\n"
                                        "      \"model\": \"global.anthropic.claude-opus-5\"\n"
                                        "    }\n"
                                        "  ],\n"
                                        "  \"region\": \"us-west-2\",\n"
                                        "  \"version\": 1\n"
                                        "}",
                                        "0644"}));
}

TEST(AgentAccess, BothAgentsInProfileOrderWithTheCodexFile) {
  // Codex is named first, yet the output follows profile order: ClaudeCode's env lines come before
  // Codex's, and the Codex config sits between the env file and the marker.
  auto uploads = access_uploads({spec(AgentKind::Codex, std::nullopt, "0.154.0"), spec(AgentKind::ClaudeCode, "m")},
                                "T", core::Region::unlisted("eu-west-1"));
  ASSERT_TRUE(uploads.has_value());
  ASSERT_EQ(uploads->size(), 3u);
  const auto env = lines((*uploads)[0].bytes);
  ASSERT_EQ(env.size(), 8u);
  EXPECT_EQ(env[3], "export CLAUDE_CODE_USE_BEDROCK=\"1\"");
  EXPECT_EQ(env[4], "export ANTHROPIC_MODEL=\"m\"");
  EXPECT_EQ(env[5], "export AWS_BEARER_TOKEN_BEDROCK=\"T\"");
  // Each agent exports the token under its own variable, so the shared bearer line appears twice,
  // once for each agent.
  EXPECT_EQ(env[6], "export AWS_BEARER_TOKEN_BEDROCK=\"T\"");
  EXPECT_EQ(env[7], "export OPENAI_API_KEY=\"T\"");
  // The endpoint host is built from the region, so "eu-west-1" lands in base_url; the Codex config
  // is 0600 like the env file.
  EXPECT_EQ((*uploads)[1], (GuestUpload{"/workspace/.codex/config.toml",
                                        "model = \"global.openai.gpt-5.6-sol\"\n"
                                        "model_provider = \"bedrock\"\n"
                                        "model_reasoning_effort = \"medium\"\n"
                                        "web_search = \"disabled\"\n"
                                        "[model_providers.bedrock]\n"
                                        "name = \"Amazon Bedrock\"\n"
                                        "base_url = \"https://bedrock-runtime.eu-west-1.amazonaws.com/openai/v1\"\n"
                                        "env_key = \"OPENAI_API_KEY\"\n"
                                        "wire_api = \"responses\"\n",
                                        "0600"}));
  const std::string& marker = (*uploads)[2].bytes;
  EXPECT_LT(marker.find("\"claude-code\""), marker.find("\"codex\""));
  // Codex's given CLI version is written in place of null, next to its defaulted model.
  EXPECT_NE(marker.find("\"cliVersion\": \"0.154.0\",\n      \"model\": \"global.openai.gpt-5.6-sol\"\n    }\n  ],"),
            std::string::npos)
      << marker;
}

TEST(AgentAccess, HostileValuesAreEscapedForTheShellAndForToml) {
  EXPECT_EQ(environment_file({{"A", "q\"d$b\\t`x\n'"}}), "export A=\"q\\\"d\\$b\\\\t\\`x\n'\"\n");
  const std::pair<std::string, std::string> toml[] = {
      {"global.openai.gpt-5.6-sol", "\"global.openai.gpt-5.6-sol\""},
      {"a\"b\\c\nd\te\x01\x7f", "\"a\\\"b\\\\c\\nd\\te\\u0001\\u007F\""},
      {"é [x]", "\"é [x]\""},
  };
  for (const auto& [value, written] : toml) EXPECT_EQ(toml_basic_string(value), written);
  // A model carrying a quote and a newline stays on the first line as one escaped string, so the
  // config keeps its usual nine lines and no extra key is added.
  auto config = codex_config(spec(AgentKind::Codex, "x\"\nwire_api = \"chat"), kWest2);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(lines(*config)[0], "model = \"x\\\"\\nwire_api = \\\"chat\"");
  EXPECT_EQ(lines(*config).size(), 9u);
}

TEST(AgentAccess, RefusalsComeBeforeAnyFile) {
  struct Case {
    std::vector<AgentSpec> specs;
    core::Region region;
    ErrorKind kind;
    std::string starts;
  };
  // Each case is refused with no uploads returned, and only the message's start is compared, so
  // the detail after it can change.
  const std::vector<Case> cases = {
      {{}, kWest2, ErrorKind::InvalidArg, "no agent named."},
      {{spec(AgentKind::Codex), spec(AgentKind::Codex, "m")}, kWest2, ErrorKind::InvalidArg, "the agent codex is named"},
      {{spec(AgentKind::Codex)}, core::Region::unlisted("x.example/#"), ErrorKind::InvalidArg,
       "region \"x.example/#\" cannot be part of an endpoint host name"},
      {{spec(AgentKind::ClaudeCode, std::string("\xff"))}, kWest2, ErrorKind::Unexpected,
       "the marker will not serialize: "},
  };
  for (const auto& c : cases) {
    auto r = access_uploads(c.specs, "T", c.region);
    ASSERT_FALSE(r.has_value()) << c.starts;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().message().starts_with(c.starts)) << r.error().message();
  }
  // Without Codex the region only names itself: no host is built from it.
  EXPECT_TRUE(access_uploads({spec(AgentKind::ClaudeCode)}, "T", core::Region::unlisted("x.example/#")).has_value());
}

TEST(AgentAccess, HandoffExecAndItsJudgement) {
  const auto exec = handoff_exec("x-1");
  // The hand-off runs as uid 0 in the default shell with a 60-second timeout, giving /workspace to
  // uid and gid 1000.
  auto want = core::ExecOptions::make("x-1", {"chown -R 1000:1000 /workspace"}).in_default_shell().with_user(0u);
  want.timeout = 60.0;
  EXPECT_EQ(exec, want);

  ExecResult ok = acked(outcome(0));
  EXPECT_TRUE(judge_handoff(ok).has_value());
  // Only exit 0 with no timeout passes; a timed-out run fails even on exit 0, and a missing
  // outcome reads as exit None.
  const std::pair<ExecResult, std::string> failures[] = {
      {acked(outcome(1, "nope\n")), "(exit Some(1)): nope"},
      {acked(outcome(std::nullopt, " \u3000killed\n", false, 9)), "(exit None): killed"},
      {acked(outcome(0, "", true)), "(exit Some(0)): "},
      {acked(std::nullopt), "(exit None): "},
  };
  for (const auto& [result, tail] : failures) {
    auto r = judge_handoff(result);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::ExecFailed);
    EXPECT_EQ(r.error().message(), "handing /workspace to uid 1000 failed " + tail);
  }
}

TEST(AgentMarker, ReadsBackWhatTheInstallWrote) {
  // The marker is written in profile order, so reading it back gives ClaudeCode first, with each
  // defaulted model filled in.
  const std::vector<AgentSpec> given = {spec(AgentKind::Codex, std::nullopt, "1.2.3"), spec(AgentKind::ClaudeCode)};
  auto uploads = access_uploads(given, "T", kWest2);
  ASSERT_TRUE(uploads.has_value());
  auto read = read_agent_marker(uploads->back().bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, (std::vector<AgentSpec>{spec(AgentKind::ClaudeCode, "global.anthropic.claude-opus-5"),
                                           spec(AgentKind::Codex, "global.openai.gpt-5.6-sol", "1.2.3")}));
}

TEST(AgentMarker, RefusalsAndLenience) {
  const std::string path = "/workspace/.agent-vm.json";
  struct Case {
    std::string doc;
    ErrorKind kind;
    // A message ending in the ellipsis is compared as a prefix; the loop below decides this by the
    // "trailing characters" ending.
    std::string message;  // exact, or a prefix ending in "…"
  };
  const std::vector<Case> cases = {
      {"not json", ErrorKind::Protocol, path + " is not the JSON agent-up wrote: invalid literal at line 1 column 2"},
      {"{\"agents\": []} x", ErrorKind::Protocol, path + " is not the JSON agent-up wrote: trailing characters"},
      {"[]", ErrorKind::Protocol, path + " carries no `agents` array"},
      {"{\"agents\": {}}", ErrorKind::Protocol, path + " carries no `agents` array"},
      {"{\"version\": 1}", ErrorKind::Protocol, path + " carries no `agents` array"},
      {"{\"agents\": [{\"agent\": \"Codex\"}]}", ErrorKind::Protocol,
       path + " names an agent this client has no profile for: \"Codex\""},
      {"{\"agents\": [{\"agent\": 3}]}", ErrorKind::Protocol,
       path + " names an agent this client has no profile for: \"\""},
      {"{\"agents\": [7]}", ErrorKind::Protocol, path + " names an agent this client has no profile for: \"\""},
      {"{\"agents\": [{\"agent\": \"a\\nb\"}]}", ErrorKind::Protocol,
       path + " names an agent this client has no profile for: \"a\\nb\""},
      {"{\"agents\": []}", ErrorKind::InvalidArg, "no agent named. An agent VM installs at least one of: claude-code, codex."},
      {"{\"agents\": [{\"agent\": \"codex\"}, {\"agent\": \"codex\"}]}", ErrorKind::InvalidArg,
       "the agent codex is named twice; one row per agent, because a second row would be a second model for the "
       "same CLI."},
  };
  for (const auto& c : cases) {
    auto r = read_agent_marker(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().kind(), c.kind) << c.doc;
    // The trailing-characters message may carry a position after it, so only its start is checked.
    if (c.message.ends_with("trailing characters")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.doc;
    }
  }
  // Fields of the wrong type are ignored rather than refused: the numeric model leaves the spec
  // without a model, and extra keys and a numeric region are skipped.
  auto lenient = read_agent_marker(
      "{\"agents\": [{\"agent\": \"codex\", \"model\": 5, \"cliVersion\": null, \"extra\": [1]}], \"region\": 1}");
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(*lenient, std::vector<AgentSpec>{spec(AgentKind::Codex)});
}

// Every time is fixed and sleep returns at once, so code that reads the clock gives the same
// result on each run.
class FixedClock final : public ClockPort {
 public:
  std::string debug() const override { return "FixedClock"; }
  core::TimeSpan elapsed() const override { return {}; }
  asio::awaitable<void> sleep(core::TimeSpan) const override { co_return; }
  core::TimeSpan wall_now() const override { return {1'765'000'000, 7}; }
  core::Result<CivilDate> today() const override { return CivilDate{}; }
};

TEST(AgentPrompt, OptionsRefuseTheTimeoutFirstThenTheMode) {
  // A negative timeout and a wrong-case mode are both bad here, but only the timeout is reported,
  // so it is checked first.
  auto both = prompt_options(-1.0, "Unrestricted", false, std::nullopt);
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().message().starts_with("-1.0 seconds is not a duration")) << both.error().message();
  // The mode match is exact: the capitalized, empty and underscored spellings are all refused.
  for (const char* mode : {"Unrestricted", "", "agent_default"}) {
    auto r = prompt_options(std::nullopt, mode, false, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "permission mode must be agent-default or unrestricted");
  }
  auto ok = prompt_options(0.5, "unrestricted", true, "mine");
  ASSERT_TRUE(ok.has_value());
  // Half a second is stored as zero seconds and 500,000,000 nanoseconds.
  EXPECT_EQ(ok->timeout, (core::TimeSpan{0, 500'000'000}));
  EXPECT_EQ(ok->permission_mode, core::PermissionMode::Unrestricted);
  EXPECT_TRUE(ok->reap_group_on_exit);
  EXPECT_EQ(ok->exec_id, "mine");

  // No TTL gives the 43,200-second default; zero is accepted and only a negative value is refused.
  EXPECT_EQ(bedrock_ttl_option(std::nullopt), (core::TimeSpan{43200, 0}));
  EXPECT_EQ(bedrock_ttl_option(0.0), (core::TimeSpan{0, 0}));
  EXPECT_FALSE(bedrock_ttl_option(-1.0).has_value());
}

TEST(AgentPrompt, TheExecOfATask) {
  FixedClock clock;
  PromptOptions options;
  auto claude = agent_task_exec(spec(AgentKind::ClaudeCode), "list files", options, clock);
  ASSERT_TRUE(claude.has_value());
  // The command sources the env file first so the agent sees its exports, then passes the task in
  // single quotes.
  EXPECT_EQ(claude->argv, std::vector<std::string>{
                              ". /workspace/.agent-env && claude -p 'list files' --allowedTools "
                              "Bash,Read,Edit,Write,Grep,Glob"});
  EXPECT_EQ(claude->shell, core::ShellChoice(true));
  EXPECT_EQ(claude->cwd, "/workspace");
  EXPECT_EQ(claude->user, core::Principal(1000u));
  EXPECT_EQ(claude->group, core::Principal(1000u));
  // Without options the exec has no timeout, no env and all flags off, and gets a generated id of
  // "x-" plus 16 more characters.
  EXPECT_FALSE(claude->timeout.has_value());
  EXPECT_TRUE(claude->env.empty());
  EXPECT_FALSE(claude->stdin_open || claude->reap_group_on_exit || claude->poweroff_on_exit ||
               claude->inherit_image_env);
  EXPECT_EQ(claude->exec_id.size(), 18u);
  EXPECT_TRUE(claude->exec_id.starts_with("x-"));

  options.permission_mode = core::PermissionMode::Unrestricted;
  options.timeout = core::TimeSpan{0, 500'000'000};
  options.exec_id = "given";
  options.reap_group_on_exit = true;
  auto codex = agent_task_exec(spec(AgentKind::Codex), " it's ", options, clock);
  ASSERT_TRUE(codex.has_value());
  // A single quote in the task is closed, escaped and reopened as '\'' while the task's outer
  // spaces are kept.
  EXPECT_TRUE(codex->argv[0].ends_with("--dangerously-bypass-approvals-and-sandbox ' it'\\''s '")) << codex->argv[0];
  // The 0.5-second span reaches the exec as the double 0.5.
  EXPECT_EQ(codex->timeout, 0.5);
  EXPECT_EQ(codex->exec_id, "given");
  EXPECT_TRUE(codex->reap_group_on_exit);

  // Whitespace counts as blank even when it is a no-break space.
  auto blank = agent_task_exec(spec(AgentKind::Codex), " \n\t\u00a0", options, clock);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(),
            "the task is empty. An agent prompted with nothing answers with nothing, at the price of a model call.");
  // A zero timeout is refused, since a timeout must be positive.
  options.timeout = core::TimeSpan{};
  auto zero = agent_task_exec(spec(AgentKind::Codex), "t", options, clock);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "execution timeout must be positive");
  // A blank task is refused before a zero timeout.
  EXPECT_EQ(agent_task_exec(spec(AgentKind::Codex), "", options, clock).error().message(), blank.error().message());
}

TEST(AgentLaunch, OptionsFromTheKeywords) {
  const std::vector<AgentSpec> both = {spec(AgentKind::Codex), spec(AgentKind::ClaudeCode)};
  auto plain = agent_launch_options(both, keywords([](auto& k) { k.image_identifier = "img"; }));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->image_identifier, "img");
  // The token scope joins the agent names in profile order after "agent-vm-", whatever order they
  // were given in.
  EXPECT_EQ(plain->token_scope, "agent-vm-claude-code-codex");
  EXPECT_TRUE(plain->egress);
  EXPECT_TRUE(plain->wait);
  EXPECT_FALSE(plain->identity || plain->deny_egress || plain->shell || plain->auto_resume);
  EXPECT_EQ(plain->ready_timeout, (core::TimeSpan{300, 0}));
  EXPECT_EQ(plain->max_idle_sec, 600u);
  EXPECT_EQ(plain->suspended_sec, 600u);
  EXPECT_EQ(plain->max_duration_sec, 3600u);
  EXPECT_TRUE(std::holds_alternative<core::LoggingDefault>(plain->logging));

  // An empty connector list still leaves egress on; only a non-empty list switches it off.
  auto empty_list = agent_launch_options(both, keywords([](auto& k) { k.egress_network_connectors = std::vector<std::string>{}; }));
  ASSERT_TRUE(empty_list.has_value());
  EXPECT_TRUE(empty_list->egress);

  auto full = agent_launch_options(
      {spec(AgentKind::Codex)},
      keywords([](auto& k) {
        k.image_identifier = "arn:img";
        k.execution_role_arn = "role";
        k.agent_token = "at";
        k.client_token = "ct";
        k.max_idle_sec = 1;
        k.suspended_sec = 2;
        k.auto_resume = true;
        k.max_duration_sec = 3;
        k.image_version = "4";
        k.egress_network_connectors = std::vector<std::string>{"arn:c"};
        k.log_group = "g";
        k.launch_env = core::json::TextMap{{"K", "V"}};
        k.shell = true;
        k.ready_timeout = 1.5;
      }));
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->egress);
  EXPECT_EQ(full->egress_network_connectors, std::vector<std::string>{"arn:c"});
  EXPECT_EQ(full->token_scope, "agent-vm-codex");
  EXPECT_EQ(full->execution_role_arn, "role");
  EXPECT_EQ(full->agent_token, "at");
  EXPECT_EQ(full->client_token, "ct");
  EXPECT_EQ(full->max_idle_sec, 1u);
  EXPECT_EQ(full->suspended_sec, 2u);
  EXPECT_EQ(full->max_duration_sec, 3u);
  EXPECT_TRUE(full->auto_resume && full->shell);
  EXPECT_EQ(full->image_version, "4");
  EXPECT_EQ(full->launch_env, (core::json::TextMap{{"K", "V"}}));
  EXPECT_EQ(full->ready_timeout, (core::TimeSpan{1, 500'000'000}));
  // Naming a log group selects CloudWatch logging, while leaving it unset keeps the default.
  EXPECT_TRUE(std::holds_alternative<core::LoggingCloudWatch>(full->logging));

  // The ready timeout is refused before the logging combination.
  auto both_bad = agent_launch_options(
      both, keywords([](auto& k) {
        k.log_group = "g";
        k.disable_logging = true;
        k.ready_timeout = -2.0;
      }));
  ASSERT_FALSE(both_bad.has_value());
  EXPECT_TRUE(both_bad.error().message().starts_with("-2.0 seconds is not a duration")) << both_bad.error().message();
  auto logging = agent_launch_options(both, keywords([](auto& k) {
    k.log_group = "g";
    k.disable_logging = true;
  }));
  ASSERT_FALSE(logging.has_value());
  EXPECT_EQ(logging.error().message(), "disabling logging cannot be combined with log_group or log_stream");
}

// A guest whose answers are scripted and whose calls are recorded.
class ScriptedGuest final : public AgentGuest {
 public:
  const ClockPort& clock() const override { return clock_; }
  asio::awaitable<core::Result<void>> upload_file(std::string path, std::string bytes, std::string mode) override {
    // The upload whose index equals failing_upload fails without being recorded; SIZE_MAX is never
    // reached, so no upload fails by default.
    if (failing_upload == uploads.size()) {
      co_return core::fail(core::Error::from_wire(core::DaemonErrorKind::ServerError, "disk full"));
    }
    uploads.push_back({std::move(path), std::move(bytes), std::move(mode)});
    co_return core::Result<void>{};
  }
  asio::awaitable<core::Result<ExecHandle>> start_exec(core::ExecOptions options) override {
    started.push_back(options);
    // The handle carries back the id it was given, so a test can tell which exec id a call chose.
    co_return ExecHandle{options.exec_id, nullptr};
  }
  asio::awaitable<core::Result<ExecResult>> run_sync(core::ExecOptions options, core::TimeSpan wait) override {
    started.push_back(options);
    waits.push_back(wait);
    // Each hand-off returns the scripted result, which may be a transport error, after its options
    // and wait are recorded.
    co_return handoff;
  }
  asio::awaitable<core::Result<std::string>> read_file(std::string path) override {
    reads.push_back(path);
    co_return marker;
  }

  FixedClock clock_;
  std::size_t failing_upload = SIZE_MAX;
  core::Result<ExecResult> handoff = acked(outcome(0));
  core::Result<std::string> marker = std::string();
  std::vector<GuestUpload> uploads;
  std::vector<core::ExecOptions> started;
  std::vector<core::TimeSpan> waits;
  std::vector<std::string> reads;
};

TEST(AgentGuestSteps, InstallUploadsInOrderThenHandsOff) {
  auto guest = std::make_shared<ScriptedGuest>();
  std::vector<AgentSpec> specs = {spec(AgentKind::Codex), spec(AgentKind::ClaudeCode)};
  auto done = test_support::run_to_end(install_bedrock_access(guest, specs, "T", kWest2));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  ASSERT_EQ(guest->uploads.size(), 3u);
  // The install uploads exactly what access_uploads builds, in that order, before its one hand-off
  // exec.
  EXPECT_EQ(guest->uploads, *access_uploads(specs, "T", kWest2));
  ASSERT_EQ(guest->started.size(), 1u);
  EXPECT_EQ(guest->started[0].argv, std::vector<std::string>{"chown -R 1000:1000 /workspace"});
  EXPECT_EQ(guest->started[0].user, core::Principal(0u));
  EXPECT_EQ(guest->waits, std::vector<core::TimeSpan>{kHandoffWait});

  guest = std::make_shared<ScriptedGuest>();
  guest->handoff = acked(outcome(1, "nope\n"));
  auto refused = test_support::run_to_end(install_bedrock_access(guest, specs, "T", kWest2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ExecFailed);
  EXPECT_EQ(refused.error().message(), "handing /workspace to uid 1000 failed (exit Some(1)): nope");

  guest = std::make_shared<ScriptedGuest>();
  // A transport error from the wait is passed on unchanged, with no hand-off wording added.
  guest->handoff = core::fail(core::Error::make(ErrorKind::Timeout, "waited 60s"));
  auto timed_out = test_support::run_to_end(install_bedrock_access(guest, specs, "T", kWest2));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "waited 60s");
}

TEST(AgentGuestSteps, AFailingSecondUploadKeepsTheFirstAndSendsNoExec) {
  auto guest = std::make_shared<ScriptedGuest>();
  // Upload index 1 fails, so the env file stays recorded while the second upload and the hand-off
  // never run.
  guest->failing_upload = 1;
  auto r = test_support::run_to_end(install_bedrock_access(guest, {spec(AgentKind::ClaudeCode)}, "T", kWest2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk full");
  // The guest's wire error kind is kept on the returned error.
  EXPECT_EQ(r.error().wire_kind(), core::DaemonErrorKind::ServerError);
  ASSERT_EQ(guest->uploads.size(), 1u);
  EXPECT_EQ(guest->uploads[0].path, "/workspace/.agent-env");
  EXPECT_TRUE(guest->started.empty());

  // The same guest is reused: an empty spec list fails before any upload, so the count stays at
  // one.
  auto empty = test_support::run_to_end(install_bedrock_access(guest, {}, "T", kWest2));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(guest->uploads.size(), 1u);
}

TEST(AgentGuestSteps, PromptStartsOneExecAndInstalledAgentsReadsTheMarker) {
  auto guest = std::make_shared<ScriptedGuest>();
  PromptOptions options;
  options.exec_id = "mine";
  auto started = test_support::run_to_end(start_agent_task(guest, spec(AgentKind::Codex), "t", options));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->exec_id, "mine");
  // A blank task is refused before start_exec, so only one exec is recorded.
  auto blank = test_support::run_to_end(start_agent_task(guest, spec(AgentKind::Codex), "  ", options));
  EXPECT_FALSE(blank.has_value());
  EXPECT_EQ(guest->started.size(), 1u);

  // A missing marker file becomes a Precondition error that tells how to install an agent, while
  // any other read error is passed on as it is.
  guest->marker = core::fail(core::Error::from_wire(core::DaemonErrorKind::NotFound, "no such file"));
  auto missing = test_support::run_to_end(installed_agents(guest));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Precondition);
  EXPECT_EQ(missing.error().message(),
            "/workspace/.agent-vm.json is not in this VM, so it was not provisioned as an agent VM. `tarnwick "
            "agent-up --vm-name <NAME>` installs an agent and writes the marker; `--agent` names one explicitly "
            "when the marker is absent.");
  guest->marker = core::fail(core::Error::from_wire(core::DaemonErrorKind::Unauthorized, "who?"));
  EXPECT_EQ(test_support::run_to_end(installed_agents(guest)).error().message(), "who?");
  guest->marker = std::string("{\"agents\": [{\"agent\": \"codex\", \"model\": \"m\"}]}");
  auto read = test_support::run_to_end(installed_agents(guest));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::vector<AgentSpec>{spec(AgentKind::Codex, "m")});
  EXPECT_EQ(guest->reads.back(), "/workspace/.agent-vm.json");
}

}  // namespace
}  // namespace tarnwick::app::agents
