// The agent layer's pure parts: roster rules and order, prefixes, quoting, exec ids.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/agents/roster.hpp"
#include "app/session/exec_id.hpp"

namespace tarnwick::app::agents {
namespace {

using core::AgentKind;
using core::AgentSpec;
using core::ErrorKind;
using Roster = std::vector<AgentSpec>;

// Builds a spec with only kind and model set; cli_version stays empty.
AgentSpec of(AgentKind kind, std::optional<std::string> model) {
  AgentSpec spec;
  spec.kind = kind;
  spec.model = std::move(model);
  return spec;
}
AgentSpec claude(std::optional<std::string> model = std::nullopt) { return of(AgentKind::ClaudeCode, model); }
AgentSpec codex(std::optional<std::string> model = std::nullopt) { return of(AgentKind::Codex, model); }

// Each case pairs a roster with its expected refusal text, and every refusal is InvalidArg.
TEST(AgentRoster, RefusalsAndAcceptance) {
  struct Case {
    std::vector<AgentSpec> specs;
    std::string refusal;  // empty: accepted
  };
  // The third case shows that a duplicate is caught at the second Codex even with another kind
  // between the two.
  const std::vector<Case> cases = {
      {{}, "no agent named. An agent VM installs at least one of: claude-code, codex."},
      {{claude(), claude("other")},
       "the agent claude-code is named twice; one row per agent, because a second row would be a second model "
       "for the same CLI."},
      {{codex(), claude(), codex()},
       "the agent codex is named twice; one row per agent, because a second row would be a second model for the "
       "same CLI."},
      {{claude()}, ""},
      {{codex(), claude()}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_agent_roster(c.specs);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.refusal;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

// Given Codex first, profile order puts ClaudeCode first. The returned wrappers point into the
// given vector, so that vector must outlive them.
TEST(AgentRoster, ProfileOrderIsStableAndPrefixesFollowIt) {
  const std::vector<AgentSpec> given = {codex("b"), claude("a")};
  auto ordered = specs_in_profile_order(given);
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(&ordered[0].get(), &given[1]);  // references, not copies
  EXPECT_EQ(&ordered[1].get(), &given[0]);
  // The name prefix follows the same order, so roster order never changes it.
  EXPECT_EQ(agent_vm_name_prefix(given), "agent-vm-claude-code-codex");
  EXPECT_EQ(agent_vm_name_prefix(Roster{claude()}), "agent-vm-claude-code");
  EXPECT_EQ(agent_vm_name_prefix(Roster{codex()}), "agent-vm-codex");
  // The default roster is a single ClaudeCode spec with no model.
  EXPECT_EQ(default_agent_specs(), std::vector<AgentSpec>{claude()});
  EXPECT_FALSE(default_agent_specs()[0].model.has_value());
}

// The profile table has two rows, ClaudeCode first. profile_for returns a reference into that same
// table, and each row's default_model agrees with what AgentSpec reports for its kind.
TEST(AgentRoster, ProfilesAgreeWithTheSpecDefaults) {
  ASSERT_EQ(agent_profiles().size(), 2u);
  EXPECT_EQ(agent_profiles()[0].kind, AgentKind::ClaudeCode);
  for (const auto& p : agent_profiles()) {
    AgentSpec spec;
    spec.kind = p.kind;
    EXPECT_EQ(p.default_model, spec.default_model());
    EXPECT_EQ(&profile_for(p.kind), &p);
  }
  EXPECT_EQ(profile_for(AgentKind::Codex).npm_package, "@openai/codex");
  EXPECT_EQ(profile_for(AgentKind::ClaudeCode).npm_package, "@anthropic-ai/claude-code");
}

// A kind absent from the roster is InvalidArg, and the message names what the VM carries.
TEST(AgentRoster, FindAgentSpecTakesTheFirstOfAKind) {
  const std::vector<AgentSpec> both = {codex("x"), claude("y")};
  auto found = find_agent_spec(both, AgentKind::ClaudeCode);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(&found->get(), &both[1]);
  auto missing = find_agent_spec(Roster{codex()}, AgentKind::ClaudeCode);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(missing.error().message(), "this VM carries codex, not claude-code.");
}

// Each embedded quote closes the quoted string, adds a backslash-escaped quote and reopens it.
// Everything else, newlines, $ and backticks included, stays literal inside the quotes.
TEST(AgentRoster, SingleQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"echo $HOME `id`", "'echo $HOME `id`'"},
      {" two\nlines ", "' two\nlines '"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& [task, quoted] : cases) EXPECT_EQ(shell_single_quote(task), quoted) << task;
  // "it's" becomes 'it' (4 characters), then \' (2), then 's' (3), for 9 in all.
  EXPECT_EQ(shell_single_quote("it's").size(), 9u);
}

// A clock frozen at one wall time, with zero elapsed time and an instant sleep, so exec ids can
// differ only through the generator's own counter.
class WallClock final : public ClockPort {
 public:
  explicit WallClock(core::TimeSpan at) : at_(at) {}
  std::string debug() const override { return "WallClock"; }
  core::TimeSpan elapsed() const override { return {}; }
  boost::asio::awaitable<void> sleep(core::TimeSpan) const override { co_return; }
  core::TimeSpan wall_now() const override { return at_; }
  core::Result<CivilDate> today() const override { return CivilDate{}; }

 private:
  core::TimeSpan at_;
};

// The id is x- plus 16 hex digits, with the wall time in nanoseconds in the low digits and the
// counter in the top six. For {1, 5} with counter 1, 1,000,000,005 ns is 3b9aca05, and the counter
// shows as 000001.
TEST(ExecIds, FormatKeepsLeadingZerosAndMixesTheCounterHigh) {
  EXPECT_EQ(format_exec_id({0, 0}, 0), "x-0000000000000000");
  EXPECT_EQ(format_exec_id({0, 1}, 0), "x-0000000000000001");
  EXPECT_EQ(format_exec_id({1, 5}, 1), "x-000001003b9aca05");
  EXPECT_EQ(format_exec_id({0, 0}, 0xffffff), "x-ffffff0000000000");
  // 2^64 ns and more wrap rather than saturate.
  EXPECT_EQ(format_exec_id({18446744073, 709551616}, 0), "x-0000000000000000");
  EXPECT_EQ(exec_id_text(0xabcdef), "x-0000000000abcdef");
}

// Calls new_exec_id 1000 times at the same instant; all 1000 ids are well formed and distinct, so
// the counter advances on every call.
TEST(ExecIds, BackToBackIdsDifferEvenInTheSameNanosecond) {
  WallClock clock({1'765'000'000, 123});
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_exec_id(clock);
    ASSERT_EQ(id.size(), 18u);
    ASSERT_TRUE(id.starts_with("x-"));
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tarnwick::app::agents
