// The agent steps on an agent VM: its sandbox cell's live session reached under the cell's
// lock, held by the install for the install, by a prompt for its start, and by a prompt run
// to completion from the launched check to the acknowledgement.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agents/options.hpp"
#include "app/images/ensure.hpp"
#include "app/sandbox/record.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_result.hpp"
#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
#include "core/error.hpp"

namespace tarnwick::app::agents {

// The record's live session (the lock held by the caller), or Precondition "this agent VM
// has not been launched; call `launch` first." with no wire kind: also after a teardown or a
// detach.
core::Result<Session> require_launched(const Sandbox& record);

// The install under the lock, with the token's own text and region.
boost::asio::awaitable<core::Result<void>> install_access_on_vm(SandboxHandle cell, std::vector<core::AgentSpec> roster,
                                                                core::BearerToken token);

// The task started under the lock, released once the daemon answered the start.
boost::asio::awaitable<core::Result<ExecHandle>> prompt_on_vm(SandboxHandle cell, core::AgentSpec spec,
                                                              std::string task, PromptOptions options);

// The launched check, the blank-task and zero-timeout refusals, the start, the wait within the
// options' timeout (which must be set) and the acknowledgement, all under one hold of the lock.
boost::asio::awaitable<core::Result<ExecResult>> prompt_sync_on_vm(SandboxHandle cell, core::AgentSpec spec,
                                                                   std::string task, PromptOptions options);

// The VM's image built or reused as every sandbox's is (`ensure_image`): its request made of
// the binary, the role, the bucket, the key prefix, the size and the default al2023 base;
// under the sandbox lock the roster checked, the agent Dockerfile rendered for the daemon's
// port, and the name prefix of the agents set. No build context, no forced rebuild.
boost::asio::awaitable<core::Result<EnsuredImage>> ensure_image_on_vm(
    SandboxHandle cell, std::shared_ptr<const BuildInputs> inputs, std::vector<core::AgentSpec> roster,
    std::string binary, std::string build_role_arn, std::string s3_bucket, std::optional<std::string> s3_key_prefix,
    domain::SizeClass size);

}  // namespace tarnwick::app::agents
