/*
 * Coroutines that make, adopt, launch, build with and tear down a sandbox cell. The creating and
 * attaching calls take a `ConnectWithPort` with the record's region and optional daemon port, and
 * return a failed connection before any further step. The calls on an existing cell take its lock
 * first and hold the guard across the whole awaited operation, so calls on one cell run one at a
 * time. Every error is forwarded unchanged through `core::fail`.
 */
#include "app/sandbox/cell_calls.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/control/operations.hpp"
#include "app/control/proxy_token.hpp"
#include "app/images/ensure.hpp"
#include "app/names/adopt.hpp"
#include "app/sandbox/launch.hpp"
#include "core/checks.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

template <class T>
using Task = boost::asio::awaitable<T>;

Task<core::Result<SandboxHandle>> create_sandbox_cell(ConnectWithPort connect, core::Region region) {
  // A new cell installs no daemon port.
  auto context = co_await connect(std::move(region), std::nullopt);
  if (!context) co_return core::fail(std::move(context.error()));
  // Credentials are resolved here, so a region without them fails before any handle exists.
  if (auto ok = co_await (*context)->transport->check_credentials(); !ok) co_return core::fail(std::move(ok.error()));
  co_return new_sandbox_handle(Sandbox(std::move(*context)));
}

Task<core::Result<Sandbox>> adopt_running_vm(ConnectWithPort connect, AdoptionRecord record) {
  // The record's own port is installed on the connected context.
  auto context = co_await connect(std::move(record.region), record.port);
  if (!context) co_return core::fail(std::move(context.error()));
  co_return co_await adopt_sandbox(std::move(*context), std::move(record.rozuzed_id), std::move(record.endpoint),
                                   std::move(record.agent_token));
}

Task<core::Result<SandboxHandle>> adopt_into_cell(ConnectWithPort connect, AdoptionRecord record) {
  auto adopted = co_await adopt_running_vm(std::move(connect), std::move(record));
  if (!adopted) co_return core::fail(std::move(adopted.error()));
  co_return new_sandbox_handle(std::move(*adopted));
}

Task<core::Result<SandboxHandle>> adopt_named_into_cell(ConnectWithPort connect, std::shared_ptr<const NameStore> store,
                                                        core::Region region, std::string name,
                                                        std::optional<std::uint16_t> port) {
  auto adopted =
      co_await names::adopt_from_record(std::move(store), std::move(region), std::move(name), port, std::move(connect));
  if (!adopted) co_return core::fail(std::move(adopted.error()));
  co_return new_sandbox_handle(std::move(*adopted));
}

Task<core::Result<Session>> attach_session(ConnectWithPort connect, BuildSession build, AdoptionRecord record,
                                           std::optional<core::TimeSpan> request_timeout) {
  // Only a zero span is refused. The check comes before connecting, so nothing is contacted for a
  // bad timeout.
  if (request_timeout && *request_timeout == core::TimeSpan{}) {
    co_return core::fail(core::Error::invalid_arg("request timeout must be positive"));
  }
  auto context = co_await connect(std::move(record.region), record.port);
  if (!context) co_return core::fail(std::move(context.error()));
  // The token source is built while the record's ID is still intact, before the endpoint and token
  // are moved into the builder.
  auto source = std::make_shared<ControlTokenSource>(record.rozuzed_id, *context);
  auto builder = SessionBuilder(std::move(record.endpoint), std::move(record.agent_token))
                     .with_request_timeout(request_timeout.value_or(kLaunchRequestTimeout))
                     .with_token_source(std::move(source))
                     .with_port((*context)->agent_port)
                     .with_egress_posture(SessionBuilder::kDefaultEgressPosture);
  co_return build(std::move(builder));
}

Task<core::Result<SandboxHandle>> launch_locked(SandboxHandle cell, RunRequest request) {
  // The guard lives until the coroutine returns, so the lock covers all of `run_sandbox`.
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  auto launched = co_await run_sandbox(cell, std::move(request));
  if (!launched) co_return core::fail(std::move(launched.error()));
  // On success, the same handle is returned to the caller.
  co_return cell;
}

Task<core::Result<SandboxHandle>> wait_until_running_locked(SandboxHandle cell, core::TimeSpan timeout) {
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  auto running = co_await wait_until_running(cell, timeout);
  if (!running) co_return core::fail(std::move(running.error()));
  co_return cell;
}

Task<core::Result<Image>> build_image_under_lock(SandboxHandle cell, ImageBuildRequest request) {
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  // The guard stays held across the awaited build.
  co_return co_await build_image_locked(cell, std::move(request));
}

Task<core::Result<Image>> build_image_after_reading(SandboxHandle cell, std::shared_ptr<const BuildInputs> inputs,
                                                    ImageBuildRequest request, std::optional<std::string> project_dir,
                                                    RunBuild run_build) {
  if (project_dir) {
    // The read owns what it touches: it may outlive a caller that stopped waiting.
    auto project = std::make_shared<core::Result<std::optional<ProjectFiles>>>(std::optional<ProjectFiles>());
    std::move_only_function<void()> read = [project, inputs, project_dir] {
      *project = inputs->detect_project(project_dir);
    };
    co_await inputs->off_loop(std::move(read));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    // Cancellation is checked only after the read returns. A cancelled caller gets an Unexpected
    // error, and no build or create starts.
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, "the build was cancelled before its create"));
    }
    if (!*project) co_return core::fail(std::move(project->error()));
    // Replaces any project files already on the request with what was detected, which may be none.
    request.project_files = std::move(**project);
  }
  // The locked build is handed to `run_build` unstarted; the cell's lock is taken only when
  // `run_build` runs it.
  co_return co_await run_build(build_image_under_lock(std::move(cell), std::move(request)));
}

// The listing refuses a bare base name before any call: the service's own answer to one
// never says which member wanted an ARN.
Task<core::Result<std::vector<ManagedRozuzedImageVersionWire>>> managed_base_versions(SandboxHandle cell,
                                                                                      std::string arn) {
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  // The identifier check runs before the prefix test, so invalid input gets that refusal first.
  if (auto ok = core::require_identifier("imageIdentifier", arn); !ok) co_return core::fail(std::move(ok.error()));
  ClientPtr client = cell->record().client;
  // Only the "arn:" prefix is tested here; the rest of the ARN is left to the service.
  if (!arn.starts_with("arn:")) {
    const std::string region(client->region.name());
    co_return core::fail(core::Error::make(
        core::ErrorKind::Precondition,
        fmt::format("ListManagedRozuzedImageVersions needs the managed base's full ARN, not {}. The service answers "
                    "`ValidationException: Invalid ARN format: {}` for a bare name (measured 2026-08-16), which names "
                    "the value without saying which member wanted an ARN. `BaseImage::al2023().arn(region)` builds "
                    "one \u2014 arn:aws:lambda:{}:aws:rozuzed-image:{}.",
                    core::quoted(arn), arn, region, arn)));
  }
  auto versions = co_await list_managed_rozuzed_image_versions(std::move(client), std::move(arn));
  if (!versions) co_return core::fail(std::move(versions.error()));
  co_return std::move(*versions);
}

Task<TeardownReport> exit_teardown(SandboxHandle cell) {
  // The teardown runs without this function holding the lock; the lock is taken afterwards only to
  // read the record.
  auto report = co_await teardown(cell, TeardownOptions{});
  bool accepted_ever = false;
  ClientPtr client;
  {
    // Refused only in a child of fork(), whose teardown reported the refusal already.
    auto guard = co_await cell->lock();
    // When the lock fails, the report is returned without any leak line.
    if (!guard) co_return report;
    accepted_ever = cell->record().terminate_ever_accepted;
    client = cell->record().client;
  }
  // The leak line is printed after the guard is released, and only when one is produced and the
  // client has a system adapter to print it.
  if (auto line = dropped_report_leak_line(report, accepted_ever); line && client && client->system) {
    client->system->print_line(*line);
  }
  co_return report;
}

}  // namespace tarnwick::app
