/*
 * Turns caller-level options into what the session layer runs: prompt options, a token lifetime,
 * one headless exec and an agent VM's run request. Every conversion from seconds goes through
 * `domain::duration_from_seconds`, and its error is returned unchanged. `agent_task_exec` is the
 * step the on-VM prompts call under the cell's lock. `agent_launch_options` takes its token scope
 * from the roster name prefix that also names the image.
 */
#include "app/agents/options.hpp"

#include "app/agents/roster.hpp"
#include "app/session/exec_id.hpp"
#include "core/launch_logging.hpp"
#include "core/unicode.hpp"
#include "domain/duration.hpp"

namespace tarnwick::app::agents {

core::Result<PromptOptions> prompt_options(std::optional<double> timeout_sec, std::string_view permission_mode,
                                           bool reap_group_on_exit, std::optional<std::string> exec_id) {
  PromptOptions options;
  if (timeout_sec) {
    auto timeout = domain::duration_from_seconds(*timeout_sec);
    // A bad timeout is returned before the mode is looked at, so input with both faults reports
    // the timeout.
    if (!timeout) return core::fail(std::move(timeout.error()));
    options.timeout = *timeout;
  }
  // The match is exact and case-sensitive; any other text, the empty one included, is refused.
  if (permission_mode == "agent-default") {
    options.permission_mode = core::PermissionMode::AgentDefault;
  } else if (permission_mode == "unrestricted") {
    options.permission_mode = core::PermissionMode::Unrestricted;
  } else {
    return core::fail(core::Error::invalid_arg("permission mode must be agent-default or unrestricted"));
  }
  options.exec_id = std::move(exec_id);
  options.reap_group_on_exit = reap_group_on_exit;
  return options;
}

core::Result<core::TimeSpan> bedrock_ttl_option(std::optional<double> ttl_seconds) {
  // When absent, the lifetime is `kMaxTokenLifetime` in whole seconds, which is 43200, with a zero
  // second field.
  if (!ttl_seconds) return core::TimeSpan{static_cast<std::uint64_t>(kMaxTokenLifetime.count()), 0};
  return domain::duration_from_seconds(*ttl_seconds);
}

core::Result<core::ExecOptions> agent_task_exec(const core::AgentSpec& spec, std::string_view task,
                                                const PromptOptions& options, const ClockPort& clock) {
  // A task of only white space, such as "  \n", is refused. The task is not trimmed when it is
  // quoted below.
  if (core::trim_white_space(task).empty()) {
    return core::fail(core::Error::invalid_arg(
        "the task is empty. An agent prompted with nothing answers with nothing, at the price of a model call."));
  }
  // Only a timeout of exactly zero is refused; an absent one passes and sends no deadline.
  if (options.timeout && *options.timeout == core::TimeSpan{}) {
    return core::fail(core::Error::invalid_arg("execution timeout must be positive"));
  }
  // The line reads ". /workspace/.agent-env && <command>", so the environment is sourced first and
  // `&&` keeps the agent command from running if sourcing fails.
  std::string line = ". ";
  line += kEnvFile;
  line += " && ";
  // The task is passed as one single-quoted word, so the shell expands nothing in it; it's becomes
  // 'it'\''s'.
  line += core::headless_command_for(spec.kind, shell_single_quote(task), options.permission_mode);
  std::string id = options.exec_id ? *options.exec_id : new_exec_id(clock);
  auto exec = core::ExecOptions::make(std::move(id), {std::move(line)})
                  .in_default_shell()
                  .with_cwd(std::string(kWorkdir))
                  .with_user(kAgentUid)
                  .with_group(kAgentGid);
  // The deadline is sent in seconds, and only when it is set.
  if (options.timeout) exec.timeout = options.timeout->as_seconds();
  exec.reap_group_on_exit = options.reap_group_on_exit;
  return exec;
}

core::Result<RunRequest> agent_launch_options(const std::vector<core::AgentSpec>& specs, AgentLaunchKeywords kw) {
  RunRequest request;
  request.image_identifier = std::move(kw.image_identifier);
  request.egress = true;
  request.token_scope = agent_vm_name_prefix(specs);
  // Egress is on by default. A non-empty connector list turns it off and is passed on, while an
  // empty list is treated as if absent.
  if (kw.egress_network_connectors && !kw.egress_network_connectors->empty()) {
    request.egress = false;
    request.egress_network_connectors = std::move(*kw.egress_network_connectors);
  }
  if (kw.launch_env) request.launch_env = std::move(*kw.launch_env);
  request.shell = kw.shell;
  if (kw.ready_timeout) {
    auto ready = domain::duration_from_seconds(*kw.ready_timeout);
    if (!ready) return core::fail(std::move(ready.error()));
    request.ready_timeout = *ready;
  }
  request.image_version = std::move(kw.image_version);
  // An invalid combination of log group, stream and disable flag refuses the whole request.
  auto logging = core::check_logging_options(kw.log_group, kw.log_stream, kw.disable_logging);
  if (!logging) return core::fail(std::move(logging.error()));
  request.logging = std::move(*logging);
  request.execution_role_arn = std::move(kw.execution_role_arn);
  request.agent_token = std::move(kw.agent_token);
  request.client_token = std::move(kw.client_token);
  // These three limits are set only when given; otherwise the request keeps its own defaults.
  if (kw.max_idle_sec) request.max_idle_sec = *kw.max_idle_sec;
  if (kw.suspended_sec) request.suspended_sec = *kw.suspended_sec;
  if (kw.max_duration_sec) request.max_duration_sec = *kw.max_duration_sec;
  request.auto_resume = kw.auto_resume;
  return request;
}

}  // namespace tarnwick::app::agents
