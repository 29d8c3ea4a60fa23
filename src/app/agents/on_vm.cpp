#include "app/agents/on_vm.hpp"

#include <utility>

#include "app/agents/dockerfile.hpp"
#include "app/agents/guest.hpp"
#include "app/agents/on_session.hpp"
#include "app/agents/roster.hpp"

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

boost::asio::awaitable<core::Result<EnsuredImage>> ensure_image_on_vm(
    SandboxHandle cell, std::shared_ptr<const BuildInputs> inputs, std::vector<core::AgentSpec> roster,
    std::string binary, std::string build_role_arn, std::string s3_bucket, std::optional<std::string> s3_key_prefix,
    domain::SizeClass size) {
  EnsureImageRequest request;
  request.binary = std::move(binary);
  request.s3_bucket = std::move(s3_bucket);
  request.build_role_arn = std::move(build_role_arn);
  request.s3_key_prefix = std::move(s3_key_prefix);
  request.size = size;
  request.base_image = core::BaseImage::default_al2023();
  // The same Dockerfile, base, daemon and size as the recipe, so the ensure names the image
  // exactly as `image_name` does.
  CompleteUnderLock complete = [roster = std::move(roster)](const Sandbox& record,
                                                             EnsureImageRequest& r) -> core::Result<void> {
    if (auto ok = validate_agent_roster(roster); !ok) return core::fail(std::move(ok.error()));
    auto text = dockerfile(roster, *r.base_image, record.client->agent_port);
    if (!text) return core::fail(std::move(text.error()));
    r.name_prefix = agent_vm_name_prefix(roster);
    r.dockerfile = std::move(*text);
    return {};
  };
  EnsureSources none;  // no braces inside a co_await
  co_return co_await ensure_image(std::move(cell), std::move(inputs), std::move(request), std::move(none),
                                  std::move(complete));
}

}  // namespace tarnwick::app::agents
