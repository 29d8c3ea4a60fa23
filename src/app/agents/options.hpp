// The options of the agent calls as callers give them: a prompt's options and its exec, a
// token's lifetime, and an agent VM's launch request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/clock.hpp"
#include "app/sandbox/launch_request.hpp"
#include "core/agent_kind.hpp"
#include "core/error.hpp"
#include "core/exec_options.hpp"
#include "core/json/reader.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app::agents {

struct PromptOptions {
  // Absent: a fresh id is minted when the task starts.
  std::optional<std::string> exec_id;
  // The daemon-side deadline of the command; absent: none is sent.
  std::optional<core::TimeSpan> timeout;
  core::PermissionMode permission_mode = core::PermissionMode::AgentDefault;
  bool reap_group_on_exit = false;
};

// The timeout converted first (a zero one passes here), then the mode: exactly
// "agent-default" or "unrestricted".
core::Result<PromptOptions> prompt_options(std::optional<double> timeout_sec, std::string_view permission_mode,
                                           bool reap_group_on_exit, std::optional<std::string> exec_id);

// Absent: the longest lifetime (43200 s); else the checked conversion. The bounds are the
// presign's to enforce.
core::Result<core::TimeSpan> bedrock_ttl_option(std::optional<double> ttl_seconds);

// The exec that runs one task headless: the task must not be blank and a timeout not zero;
// then ". /workspace/.agent-env && <command>" through the default shell as uid and gid 1000
// in /workspace, under the caller's exec id or one minted from `clock`.
core::Result<core::ExecOptions> agent_task_exec(const core::AgentSpec& spec, std::string_view task,
                                                const PromptOptions& options, const ClockPort& clock);

// The keywords of an agent VM's launch.
struct AgentLaunchKeywords {
  std::optional<std::string> image_identifier;
  std::optional<std::string> execution_role_arn;
  std::optional<std::string> agent_token;  // secret
  std::optional<std::string> client_token;
  std::optional<std::uint32_t> max_idle_sec;
  std::optional<std::uint32_t> suspended_sec;
  bool auto_resume = false;
  std::optional<std::uint32_t> max_duration_sec;
  std::optional<std::string> image_version;
  std::optional<std::vector<std::string>> egress_network_connectors;
  std::optional<std::string> log_group;
  std::optional<std::string> log_stream;
  bool disable_logging = false;
  std::optional<core::json::TextMap> launch_env;
  bool shell = false;
  std::optional<double> ready_timeout;
};

// The launch request of an agent VM: egress on (off with a non-empty connector list), the
// roster's name prefix as token scope, then the keywords. Refuses only a bad ready timeout or
// a bad logging combination.
core::Result<RunRequest> agent_launch_options(const std::vector<core::AgentSpec>& specs, AgentLaunchKeywords keywords);

}  // namespace tarnwick::app::agents
