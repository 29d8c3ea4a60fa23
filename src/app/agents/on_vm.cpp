/*
 * Binds sandbox cells to an agent roster and runs the agent steps on them. Three entry points
 * produce an AgentVm from a fresh cell, an adopted record or a named cell, and each goes through
 * `paired`, which awaits the cell and joins it with the roster and region. The image, access and
 * prompt steps each take the cell's lock before reading its record, so the launched check and the
 * call to the guest see one state. `require_launched` is the shared gate that refuses a cell with
 * no session, and `install_access` mints a token only when the plan carries none before handing it
 * to `install_access_on_vm`.
 */
#include "app/agents/on_vm.hpp"

#include <utility>

#include "app/agents/dockerfile.hpp"
#include "app/agents/guest.hpp"
#include "app/agents/on_session.hpp"
#include "app/agents/roster.hpp"
#include "app/control/operations.hpp"

namespace tarnwick::app::agents {

namespace {

// The cell paired with the roster and the region the VM was asked for.
boost::asio::awaitable<core::Result<AgentVm>> paired(boost::asio::awaitable<core::Result<SandboxHandle>> make,
                                                     std::vector<core::AgentSpec> roster, core::Region region) {
  // The cell is only created or adopted when this await runs the awaitable handed in; its error is
  // passed on as it came, and no AgentVm is built.
  auto cell = co_await std::move(make);
  if (!cell) co_return core::fail(std::move(cell.error()));
  co_return AgentVm{std::move(roster), std::move(region), std::move(*cell)};
}

}  // namespace

boost::asio::awaitable<core::Result<AgentVm>> create_agent_vm(ConnectWithPort connect,
                                                              std::vector<core::AgentSpec> roster,
                                                              core::Region region) {
  // This function is not a coroutine itself. It returns the awaitable of `paired`, so the sandbox
  // cell is requested only when the caller awaits. `region` is copied both into the cell request
  // and into the pairing.
  return paired(create_sandbox_cell(std::move(connect), region), std::move(roster), region);
}

boost::asio::awaitable<core::Result<AgentVm>> adopt_agent_vm(ConnectWithPort connect,
                                                             std::vector<core::AgentSpec> roster,
                                                             AdoptionRecord record) {
  // The roster is refused before any adoption work, so an empty or duplicated roster never touches
  // the record.
  if (auto ok = validate_agent_roster(roster); !ok) co_return core::fail(std::move(ok.error()));
  // The region is read out before `record` is moved into `adopt_into_cell`, so the value paired
  // with the cell does not depend on the order in which arguments are evaluated.
  core::Region region = record.region;
  co_return co_await paired(adopt_into_cell(std::move(connect), std::move(record)), std::move(roster),
                            std::move(region));
}

boost::asio::awaitable<core::Result<AgentVm>> agent_vm_from_name(ConnectWithPort connect,
                                                                 std::vector<core::AgentSpec> roster,
                                                                 std::shared_ptr<const NameStore> store,
                                                                 core::Region region, std::string name,
                                                                 std::optional<std::uint16_t> port) {
  if (auto ok = validate_agent_roster(roster); !ok) co_return core::fail(std::move(ok.error()));
  // This builds the adoption awaitable without running it; it runs inside `paired`. `region` is
  // copied here because it is moved into `paired` on the next line.
  auto adopt = adopt_named_into_cell(std::move(connect), std::move(store), region, std::move(name), port);
  co_return co_await paired(std::move(adopt), std::move(roster), std::move(region));
}

core::Result<ImageBuildRequest> recipe_on_vm(const Sandbox& record, const std::vector<core::AgentSpec>& roster,
                                             AgentImageInputs inputs) {
  // The recipe is made from the agent port on the record's client together with the roster and the
  // inputs. The find and build steps both call this under the lock, so they derive the same recipe
  // from the same record.
  return agent_image_recipe(record.client->agent_port, roster, inputs.build_role_arn, std::move(inputs.binary),
                            inputs.size);
}

boost::asio::awaitable<core::Result<std::optional<std::string>>> find_image_on_vm(SandboxHandle cell,
                                                                                  std::vector<core::AgentSpec> roster,
                                                                                  AgentImageInputs inputs) {
  // The lock is held across the recipe and the lookup, so the client read from the record stays
  // the same for both. A failure to lock ends the call.
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  auto recipe = recipe_on_vm(cell->record(), roster, std::move(inputs));
  if (!recipe) co_return core::fail(std::move(recipe.error()));
  auto found = co_await find_image_by_name(cell->record().client, std::move(recipe->name));
  if (!found) co_return core::fail(std::move(found.error()));
  // An image that is not found is a success with an empty optional. Only the lookup's own failure
  // is an error.
  if (!*found) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move((*found)->imageArn));
}

boost::asio::awaitable<core::Result<Image>> build_image_on_vm(SandboxHandle cell, std::vector<core::AgentSpec> roster,
                                                              AgentImageInputs inputs, std::string code_artifact_uri) {
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  auto recipe = recipe_on_vm(cell->record(), roster, std::move(inputs));
  if (!recipe) co_return core::fail(std::move(recipe.error()));
  // The artifact URI is set on the recipe after it is derived. The guard lives until this
  // coroutine returns, so `build_image_locked` also runs under the lock.
  recipe->code_artifact_uri = std::move(code_artifact_uri);
  co_return co_await build_image_locked(cell, std::move(*recipe));
}

boost::asio::awaitable<core::Result<std::optional<core::BearerToken>>> install_access(
    SandboxHandle cell, std::vector<core::AgentSpec> roster, AccessPlan plan, MintToken mint) {
  // A token already in the plan is used as given. Only an absent one is minted, for the plan's
  // region and lifetime, and minting happens before any lock is taken.
  if (!plan.token) {
    auto minted = co_await mint(plan.region, plan.lifetime);
    if (!minted) co_return core::fail(std::move(minted.error()));
    plan.token = std::move(*minted);
  }
  // `install_access_on_vm` takes the cell's lock itself; a failed install discards a freshly
  // minted token rather than returning it.
  auto installed = co_await install_access_on_vm(std::move(cell), std::move(roster), *plan.token);
  if (!installed) co_return core::fail(std::move(installed.error()));
  // On success the optional is set, by the plan or by the mint, so the caller gets back exactly
  // the token that was installed.
  co_return std::move(plan.token);
}

core::Result<Session> require_launched(const Sandbox& record) {
  if (!record.session) {
    return core::fail(core::Error::make(core::ErrorKind::Precondition,
                                        "this agent VM has not been launched; call `launch` first."));
  }
  // This dereference copies the session out of the const record, so callers can move their copy
  // into `session_agent_guest` without changing the record.
  return *record.session;
}

boost::asio::awaitable<core::Result<void>> install_access_on_vm(SandboxHandle cell, std::vector<core::AgentSpec> roster,
                                                                core::BearerToken token) {
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  auto session = require_launched(cell->record());
  if (!session) co_return core::fail(std::move(session.error()));
  // The guest receives the token's text and the region carried by the token itself, not the region
  // the VM was paired with.
  std::string text = token.expose();
  core::Region region = token.region();
  co_return co_await install_bedrock_access(session_agent_guest(std::move(*session)), std::move(roster),
                                            std::move(text), std::move(region));
}

boost::asio::awaitable<core::Result<ExecHandle>> prompt_on_vm(SandboxHandle cell, core::AgentSpec spec,
                                                              std::string task, PromptOptions options) {
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  auto session = require_launched(cell->record());
  if (!session) co_return core::fail(std::move(session.error()));
  // The guard is destroyed when this coroutine returns, so the lock covers only the launched check
  // and the start. The task then runs on with the lock released.
  co_return co_await start_agent_task(session_agent_guest(std::move(*session)), std::move(spec), std::move(task),
                                      std::move(options));
}

boost::asio::awaitable<core::Result<ExecResult>> prompt_sync_on_vm(SandboxHandle cell, core::AgentSpec spec,
                                                                   std::string task, PromptOptions options) {
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  auto session = require_launched(cell->record());
  if (!session) co_return core::fail(std::move(session.error()));
  GuestPtr guest = session_agent_guest(std::move(*session));
  // This refuses a blank task or a zero timeout, and mints an exec id from the guest's clock when
  // the options carry none.
  auto exec = agent_task_exec(spec, task, options, guest->clock());
  if (!exec) co_return core::fail(std::move(exec.error()));
  // `run_sync` needs a deadline, so an absent timeout is refused here. The check comes after the
  // exec is built, so a blank task or zero timeout is reported first.
  if (!options.timeout) {
    co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, "a prompt run to completion needs a timeout"));
  }
  // The whole wait runs while the lock is held, so other steps on this cell wait until the result
  // returns.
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
    // The closure runs later inside `ensure_image`, with the record under the lock. The roster
    // check and the Dockerfile's daemon port therefore reflect the record at that moment, not at
    // the time of this call.
    if (auto ok = validate_agent_roster(roster); !ok) return core::fail(std::move(ok.error()));
    auto text = dockerfile(roster, *r.base_image, record.client->agent_port);
    if (!text) return core::fail(std::move(text.error()));
    // For example, specs for codex and then claude-code give the prefix
    // "agent-vm-claude-code-codex", whatever order they were given in.
    r.name_prefix = agent_vm_name_prefix(roster);
    r.dockerfile = std::move(*text);
    return {};
  };
  EnsureSources none;  // no braces inside a co_await
  co_return co_await ensure_image(std::move(cell), std::move(inputs), std::move(request), std::move(none),
                                  std::move(complete));
}

}  // namespace tarnwick::app::agents
