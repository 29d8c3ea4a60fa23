/*
 * Holds the fixed agent profiles and the pure roster rules the agent steps share. A roster is a
 * list of specs that must be non-empty with no kind repeated, and its names are always rendered in
 * kind order. That order is what makes the VM name prefix and the error texts independent of the
 * order the caller gave.
 */
#include "app/agents/roster.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwick::app::agents {
namespace {

const std::vector<AgentProfile> kProfiles = {
    {core::AgentKind::ClaudeCode, "@anthropic-ai/claude-code", "global.anthropic.claude-opus-5",
     "2026-09-10, us-east-1, @anthropic-ai/claude-code latest on that date"},
    {core::AgentKind::Codex, "@openai/codex", "global.openai.gpt-5.6-sol",
     "2026-09-10, us-east-1, @openai/codex 0.154.0, bedrock-runtime host"},
};

}  // namespace

const AgentProfile& profile_for(core::AgentKind kind) noexcept {
  // `AgentKind::Codex` picks row 1 and every other kind picks row 0, so this lookup depends on the
  // table's row order.
  return kProfiles[kind == core::AgentKind::Codex ? 1 : 0];
}

const std::vector<AgentProfile>& agent_profiles() noexcept { return kProfiles; }

core::Result<void> validate_agent_roster(std::span<const core::AgentSpec> specs) {
  if (specs.empty()) {
    return core::fail(
        core::Error::invalid_arg("no agent named. An agent VM installs at least one of: claude-code, codex."));
  }
  // This compares every pair by kind only and reports the later duplicate. For kinds A, B, A it
  // fails at i=2, j=0 and names A.
  for (std::size_t i = 1; i < specs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (specs[j].kind == specs[i].kind) {
        return core::fail(core::Error::invalid_arg(
            fmt::format("the agent {} is named twice; one row per agent, because a second row would be a second "
                        "model for the same CLI.",
                        core::agent_kind::name(specs[i].kind))));
      }
    }
  }
  return {};
}

std::vector<std::reference_wrapper<const core::AgentSpec>> specs_in_profile_order(
    std::span<const core::AgentSpec> specs) {
  std::vector<std::reference_wrapper<const core::AgentSpec>> ordered(specs.begin(), specs.end());
  // The sort is stable on the kind's enum order, so equal kinds keep their input order. The result
  // refers into `specs` and must not outlive that storage.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const core::AgentSpec& a, const core::AgentSpec& b) { return a.kind < b.kind; });
  return ordered;
}

std::vector<core::AgentSpec> default_agent_specs() { return {core::AgentSpec{}}; }

std::string roster_names(std::span<const core::AgentSpec> specs) {
  std::string out;
  for (const core::AgentSpec& spec : specs_in_profile_order(specs)) {
    // The names are joined with a hyphen. An empty roster gives "", so the prefix is just
    // "agent-vm-".
    if (!out.empty()) out += '-';
    out += core::agent_kind::name(spec.kind);
  }
  return out;
}

std::string agent_vm_name_prefix(std::span<const core::AgentSpec> specs) {
  return "agent-vm-" + roster_names(specs);
}

core::Result<std::reference_wrapper<const core::AgentSpec>> find_agent_spec(std::span<const core::AgentSpec> specs,
                                                                            core::AgentKind kind) {
  for (const core::AgentSpec& spec : specs) {
    // This returns the first match in the caller's order, not in profile order.
    if (spec.kind == kind) return std::cref(spec);
  }
  return core::fail(core::Error::invalid_arg(
      fmt::format("this VM carries {}, not {}.", roster_names(specs), core::agent_kind::name(kind))));
}

std::string shell_single_quote(std::string_view text) {
  std::string out;
  // The reserve covers the two outer quotes. Each inner quote adds three more bytes, so "it's"
  // becomes 'it'\''s', which is 9 bytes.
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace tarnwick::app::agents
