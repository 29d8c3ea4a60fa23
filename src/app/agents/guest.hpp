// The agent steps that run on a live session, written against the few session calls they
// need, so that any holder of a session can lend them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agents/options.hpp"
#include "app/ports/clock.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_result.hpp"
#include "core/agent_kind.hpp"
#include "core/error.hpp"
#include "core/exec_options.hpp"
#include "core/region.hpp"

namespace tarnwick::app::agents {

// What the agent steps ask of a live session.
class AgentGuest {
 public:
  virtual ~AgentGuest() = default;
  // The session's clock: exec ids are minted from it.
  virtual const ClockPort& clock() const = 0;
  // Writes one file with that mode, creating a missing parent directory.
  virtual boost::asio::awaitable<core::Result<void>> upload_file(std::string path, std::string bytes,
                                                                 std::string mode) = 0;
  // Starts the exec and answers its handle; does not wait for the command.
  virtual boost::asio::awaitable<core::Result<ExecHandle>> start_exec(core::ExecOptions options) = 0;
  // Starts the exec, waits up to `wait` for it to end, acknowledges it and answers the result.
  virtual boost::asio::awaitable<core::Result<ExecResult>> run_sync(core::ExecOptions options,
                                                                    core::TimeSpan wait) = 0;
  // The file's bytes; a missing file is the daemon's NotFound.
  virtual boost::asio::awaitable<core::Result<std::string>> read_file(std::string path) = 0;
};

using GuestPtr = std::shared_ptr<AgentGuest>;

// The roster checked, the files uploaded one at a time (the first failure ends the call, what
// was written stays), then the working directory handed to the agent user.
boost::asio::awaitable<core::Result<void>> install_bedrock_access(GuestPtr guest, std::vector<core::AgentSpec> specs,
                                                                  std::string token_text, core::Region region);

// Starts one headless task; answers the started exec's handle.
boost::asio::awaitable<core::Result<ExecHandle>> start_agent_task(GuestPtr guest, core::AgentSpec spec,
                                                                   std::string task, PromptOptions options);

// The roster the VM's marker records; a VM without one is a Precondition refusal.
boost::asio::awaitable<core::Result<std::vector<core::AgentSpec>>> installed_agents(GuestPtr guest);

}  // namespace tarnwick::app::agents
