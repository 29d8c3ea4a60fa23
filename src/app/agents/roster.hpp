// The fixed facts of the coding-agent layer and the pure operations every agent step uses:
// the profiles, the roster rules and order, the VM name prefix, the lookup of one agent and
// the shell quoting of a task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/error.hpp"

namespace tarnwick::app::agents {

// The user every agent runs as, and its home and working directory.
inline constexpr std::string_view kAgentUser = "agent";
inline constexpr std::uint32_t kAgentUid = 1000;
inline constexpr std::uint32_t kAgentGid = 1000;
inline constexpr std::string_view kAgentShell = "/bin/bash";
inline constexpr std::string_view kWorkdir = "/workspace";
// Sourced by every headless run.
inline constexpr std::string_view kEnvFile = "/workspace/.agent-env";
inline constexpr std::string_view kCodexConfigFile = "/workspace/.codex/config.toml";
// What the VM was provisioned with; `installed_agents` reads it back.
inline constexpr std::string_view kMarkerFile = "/workspace/.agent-vm.json";
inline constexpr std::uint32_t kDefaultMemoryMib = 1024;
inline constexpr std::chrono::seconds kDefaultPromptTimeout{900};
inline constexpr std::chrono::seconds kMaxTokenLifetime{43200};

// One row per agent kind, in profile order.
struct AgentProfile {
  core::AgentKind kind;
  std::string_view npm_package;
  std::string_view default_model;
  // Where and when the pin was last seen to work.
  std::string_view verified;
};

const AgentProfile& profile_for(core::AgentKind kind) noexcept;
// Both profiles, Claude Code first.
const std::vector<AgentProfile>& agent_profiles() noexcept;

// Not empty, and no agent twice (model and pin play no part). Never reorders.
core::Result<void> validate_agent_roster(std::span<const core::AgentSpec> specs);

// The specs sorted by kind (Claude Code first), stable, without copies.
std::vector<std::reference_wrapper<const core::AgentSpec>> specs_in_profile_order(
    std::span<const core::AgentSpec> specs);

// One Claude Code spec with no model override and no pin.
std::vector<core::AgentSpec> default_agent_specs();

// The agents' names in profile order joined with "-" ("claude-code-codex").
std::string roster_names(std::span<const core::AgentSpec> specs);
// "agent-vm-" and `roster_names`: the image-name prefix and the launch's token scope.
std::string agent_vm_name_prefix(std::span<const core::AgentSpec> specs);

// The first spec of that kind in the roster's own order, or the not-carried refusal.
core::Result<std::reference_wrapper<const core::AgentSpec>> find_agent_spec(std::span<const core::AgentSpec> specs,
                                                                            core::AgentKind kind);

// One POSIX shell word holding `text` literally: single quotes around it, each single quote
// inside written as '\''. Nothing is trimmed.
std::string shell_single_quote(std::string_view text);

}  // namespace tarnwick::app::agents
