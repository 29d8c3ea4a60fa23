// The coding agents an agent VM can install, in profile order.
#pragma once

#include <array>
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
const std::array<std::string_view, 2>& names() noexcept;
}  // namespace agent_kind

// An agent and the model it runs, when the caller chose one.
struct AgentSpec {
  AgentKind kind = AgentKind::ClaudeCode;
  std::optional<std::string> model;

  // The override when given, else the agent's own default model.
  std::string default_model() const;

  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

}  // namespace tarnwick::core
