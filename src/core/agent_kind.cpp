/*
 * Maps agent names to AgentKind and back, and builds the shell commands that run an agent
 * unattended. from_name and name both index kAgentNames, so the table's order must follow the
 * enum's; parse adds a refusal listing every name.
 */
#include "core/agent_kind.hpp"

#include <array>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::core {
namespace {
// Index i is enum value i: from_name casts the index, so reordering breaks the mapping.
constexpr std::array<std::string_view, 2> kAgentNames = {"claude-code", "codex"};
}  // namespace

namespace agent_kind {

std::optional<AgentKind> from_name(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kAgentNames.size(); ++i) {
    if (kAgentNames[i] == text) return static_cast<AgentKind>(i);
  }
  return std::nullopt;
}

Result<AgentKind> parse(std::string_view text) {
  if (auto k = from_name(text)) return *k;
  return fail(Error::invalid_arg(fmt::format("unknown agent {}. An agent VM installs one or both of: {}.",
                                             quoted(text), fmt::join(kAgentNames, ", "))));
}

std::string_view name(AgentKind kind) noexcept {
  // Any kind other than Codex answers "claude-code".
  return kind == AgentKind::Codex ? kAgentNames[1] : kAgentNames[0];
}

}  // namespace agent_kind

std::string headless_command_for(AgentKind kind, std::string_view quoted_task, PermissionMode mode) {
  const bool unrestricted = mode == PermissionMode::Unrestricted;
  if (kind == AgentKind::Codex) {
    return fmt::format("codex exec --skip-git-repo-check {} {}",
                       unrestricted ? "--dangerously-bypass-approvals-and-sandbox" : "-s workspace-write", quoted_task);
  }
  // Any kind other than Codex gets the claude row.
  return fmt::format("claude -p {} {}", quoted_task,
                     unrestricted ? "--dangerously-skip-permissions" : "--allowedTools Bash,Read,Edit,Write,Grep,Glob");
}

std::string AgentSpec::default_model() const {
  if (model) return *model;
  return kind == AgentKind::Codex ? "global.openai.gpt-5.6-sol" : "global.anthropic.claude-opus-5";
}

std::string AgentSpec::headless_command() const {
  // The task placeholder is already single-quoted, so it counts as one shell word.
  return fmt::format(". {} && {}", "/workspace/.agent-env",
                     headless_command_for(kind, "'<TASK>'", PermissionMode::AgentDefault));
}

}  // namespace tarnwick::core
