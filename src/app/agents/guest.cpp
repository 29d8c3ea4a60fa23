/*
 * Runs the agent steps against an AgentGuest. The access install uploads each built file, then
 * runs the ownership hand-off. A task start builds its exec and starts it without waiting. The
 * roster read fetches the marker and parses it.
 */
#include "app/agents/guest.hpp"

#include <fmt/format.h>

#include "app/agents/access.hpp"
#include "app/agents/roster.hpp"
#include "app/session/exec_id.hpp"

namespace tarnwick::app::agents {

boost::asio::awaitable<core::Result<void>> install_bedrock_access(GuestPtr guest, std::vector<core::AgentSpec> specs,
                                                                  std::string token_text, core::Region region) {
  auto uploads = access_uploads(specs, token_text, region);
  if (!uploads) co_return core::fail(std::move(uploads.error()));
  for (GuestUpload& upload : *uploads) {
    // Each upload's fields are moved out, so `uploads` is not read again after the loop.
    auto written = co_await guest->upload_file(std::move(upload.path), std::move(upload.bytes), std::move(upload.mode));
    if (!written) co_return core::fail(std::move(written.error()));
  }
  // The hand-off runs only after every upload has succeeded. A failure to run it is returned as
  // is; a completed run is judged by exit code and time-out.
  auto handoff = handoff_exec(new_exec_id(guest->clock()));
  auto result = co_await guest->run_sync(std::move(handoff), kHandoffWait);
  if (!result) co_return core::fail(std::move(result.error()));
  co_return judge_handoff(*result);
}

boost::asio::awaitable<core::Result<ExecHandle>> start_agent_task(GuestPtr guest, core::AgentSpec spec,
                                                                   std::string task, PromptOptions options) {
  auto exec = agent_task_exec(spec, task, options, guest->clock());
  if (!exec) co_return core::fail(std::move(exec.error()));
  co_return co_await guest->start_exec(std::move(*exec));
}

boost::asio::awaitable<core::Result<std::vector<core::AgentSpec>>> installed_agents(GuestPtr guest) {
  auto bytes = co_await guest->read_file(std::string(kMarkerFile));
  if (!bytes) {
    // Only a daemon NotFound becomes the Precondition refusal; every other read error passes
    // through unchanged.
    if (bytes.error().wire_kind() == core::DaemonErrorKind::NotFound) {
      co_return core::fail(core::Error::make(
          core::ErrorKind::Precondition,
          fmt::format("{} is not in this VM, so it was not provisioned as an agent VM. `tarnwick agent-up --vm-name "
                      "<NAME>` installs an agent and writes the marker; `--agent` names one explicitly when the "
                      "marker is absent.",
                      kMarkerFile)));
    }
    co_return core::fail(std::move(bytes.error()));
  }
  co_return read_agent_marker(*bytes);
}

}  // namespace tarnwick::app::agents
