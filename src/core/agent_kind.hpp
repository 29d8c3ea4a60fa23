// The coding agents an agent VM can install, in profile order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::core {

enum class AgentKind : std::uint8_t { ClaudeCode, Codex };

namespace agent_kind {
// "claude-code" or "codex", exactly; else nothing.
std::optional<AgentKind> from_name(std::string_view text) noexcept;
// from_name, else an InvalidArg refusal listing the agents.
Result<AgentKind> parse(std::string_view text);
std::string_view name(AgentKind kind) noexcept;
}  // namespace agent_kind

// How much an agent may do unattended; "agent-default" everywhere unless asked.
enum class PermissionMode : std::uint8_t { AgentDefault, Unrestricted };

// The command line that runs one task non-interactively: the agent's row for the mode with
// `quoted_task` (already one shell word) inserted unchanged.
std::string headless_command_for(AgentKind kind, std::string_view quoted_task, PermissionMode mode);

// An agent to install: the model it runs and the CLI version it is pinned to, when the
// caller chose them. Equal only when the overrides as given are equal, not the resolved model.
struct AgentSpec {
  AgentKind kind = AgentKind::ClaudeCode;
  std::optional<std::string> model;
  // None: the registry's latest at build time.
  std::optional<std::string> cli_version;

  // The override when given, else the agent's own default model.
  std::string default_model() const;
  // What a prompt runs, with '<TASK>' in the task's place: the environment file sourced,
  // then the agent-default command.
  std::string headless_command() const;

  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

}  // namespace tarnwick::core
