// The agent steps on an agent VM: its sandbox cell's live session reached under the cell's
// lock, held by the install for the install, by a prompt for its start, and by a prompt run
// to completion from the launched check to the acknowledgement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agents/options.hpp"
#include "app/images/ensure.hpp"
#include "app/ports/name_store.hpp"
#include "app/sandbox/cell_calls.hpp"
#include "app/sandbox/record.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_result.hpp"
#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
#include "core/error.hpp"

namespace tarnwick::app::agents {

// One VM with coding agents in it: fixed once made.
struct AgentVm {
  // Never empty, no agent twice, in the caller's order.
  std::vector<core::AgentSpec> roster;
  // (A default value only so a task's result slot can be made empty.)
  core::Region region = core::Region(core::Region::Listed::UsEast1);
  // Shared with every sandbox, session and task handed out from this VM.
  SandboxHandle cell;
};

// A new sandbox cell for the region (see `create_sandbox_cell`) paired with the roster, which
// the caller has checked.
boost::asio::awaitable<core::Result<AgentVm>> create_agent_vm(ConnectWithPort connect,
                                                              std::vector<core::AgentSpec> roster, core::Region region);
// The roster checked first, before any file, credential or network access; then the VM
// adopted as a sandbox adopts it, by its record or by the name `store` holds it under.
boost::asio::awaitable<core::Result<AgentVm>> adopt_agent_vm(ConnectWithPort connect,
                                                             std::vector<core::AgentSpec> roster,
                                                             AdoptionRecord record);
boost::asio::awaitable<core::Result<AgentVm>> agent_vm_from_name(ConnectWithPort connect,
                                                                 std::vector<core::AgentSpec> roster,
                                                                 std::shared_ptr<const NameStore> store,
                                                                 core::Region region, std::string name,
                                                                 std::optional<std::uint16_t> port);

// What every image step of an agent VM is given: the daemon, the build role and the size.
struct AgentImageInputs {
  std::string binary;
  std::string build_role_arn;
  domain::SizeClass size = domain::SizeClass::default_class();
};

// The image recipe for the roster and the daemon's port (the cell's lock held by the caller).
core::Result<ImageBuildRequest> recipe_on_vm(const Sandbox& record, const std::vector<core::AgentSpec>& roster,
                                             AgentImageInputs inputs);

// Under the lock: the ARN of the image named after the recipe, or nothing when none is.
boost::asio::awaitable<core::Result<std::optional<std::string>>> find_image_on_vm(SandboxHandle cell,
                                                                                  std::vector<core::AgentSpec> roster,
                                                                                  AgentImageInputs inputs);
// Under the lock: the recipe built from the artifact uploaded at `code_artifact_uri`.
boost::asio::awaitable<core::Result<Image>> build_image_on_vm(SandboxHandle cell, std::vector<core::AgentSpec> roster,
                                                              AgentImageInputs inputs, std::string code_artifact_uri);

// Mints a Bedrock token for the region with the lifetime.
using MintToken =
    std::function<boost::asio::awaitable<core::Result<core::BearerToken>>(core::Region, core::TimeSpan)>;

// The token access is installed with: the caller's, or one minted for `region` with `lifetime`.
struct AccessPlan {
  std::optional<core::BearerToken> token;
  core::TimeSpan lifetime{};
  core::Region region = core::Region(core::Region::Listed::UsEast1);
};

// The mint comes first, before the lock and the launched check, so a failing mint never
// touches the VM; a minted token is dropped when the install fails. The token used.
boost::asio::awaitable<core::Result<std::optional<core::BearerToken>>> install_access(
    SandboxHandle cell, std::vector<core::AgentSpec> roster, AccessPlan plan, MintToken mint);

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
