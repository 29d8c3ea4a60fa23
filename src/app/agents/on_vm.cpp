#include "app/agents/on_vm.hpp"

#include <utility>

#include "app/agents/guest.hpp"
#include "app/agents/on_session.hpp"

namespace tarnwick::app::agents {

core::Result<Session> require_launched(const Sandbox& record) {
  if (!record.session) {
    return core::fail(core::Error::make(core::ErrorKind::Precondition,
                                        "this agent VM has not been launched; call `launch` first."));
  }
  return *record.session;
}

boost::asio::awaitable<core::Result<void>> install_access_on_vm(SandboxHandle cell, std::vector<core::AgentSpec> roster,
                                                                core::BearerToken token) {
  auto guard = co_await cell->mutex().lock();
  auto session = require_launched(cell->record());
  if (!session) co_return core::fail(std::move(session.error()));
  std::string text = token.expose();
  core::Region region = token.region();
  co_return co_await install_bedrock_access(session_agent_guest(std::move(*session)), std::move(roster),
                                            std::move(text), std::move(region));
}

boost::asio::awaitable<core::Result<ExecHandle>> prompt_on_vm(SandboxHandle cell, core::AgentSpec spec,
                                                              std::string task, PromptOptions options) {
  auto guard = co_await cell->mutex().lock();
  auto session = require_launched(cell->record());
  if (!session) co_return core::fail(std::move(session.error()));
  co_return co_await start_agent_task(session_agent_guest(std::move(*session)), std::move(spec), std::move(task),
                                      std::move(options));
}

boost::asio::awaitable<core::Result<ExecResult>> prompt_sync_on_vm(SandboxHandle cell, core::AgentSpec spec,
                                                                   std::string task, PromptOptions options) {
  auto guard = co_await cell->mutex().lock();
  auto session = require_launched(cell->record());
  if (!session) co_return core::fail(std::move(session.error()));
  GuestPtr guest = session_agent_guest(std::move(*session));
  auto exec = agent_task_exec(spec, task, options, guest->clock());
  if (!exec) co_return core::fail(std::move(exec.error()));
  if (!options.timeout) {
    co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, "a prompt run to completion needs a timeout"));
  }
  co_return co_await guest->run_sync(std::move(*exec), *options.timeout);
}

}  // namespace tarnwick::app::agents
