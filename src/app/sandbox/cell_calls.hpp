// The use cases over a sandbox cell that every class over one shares (`Sandbox` and
// `AgentVm`): making, adopting and launching the cell's record, the waits and the image
// calls that hold its lock, and the teardown of a `with` block's end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/control/wire_records.hpp"
#include "app/images/build_request.hpp"
#include "app/images/image.hpp"
#include "app/ports/build_inputs.hpp"
#include "app/ports/name_store.hpp"
#include "app/sandbox/launch_request.hpp"
#include "app/sandbox/record.hpp"
#include "app/sandbox/transitions.hpp"
#include "app/session/session.hpp"
#include "core/region.hpp"

namespace tarnwick::app {

// The control context of a region with the optional daemon port installed.
using ConnectWithPort =
    std::function<boost::asio::awaitable<core::Result<ClientPtr>>(core::Region, std::optional<std::uint16_t>)>;

// What adopting a VM launched elsewhere needs.
struct AdoptionRecord {
  core::Region region;
  std::string rozuzed_id;
  std::string endpoint;     // may be empty
  std::string agent_token;  // secret
  std::optional<std::uint16_t> port;
};

// The context of the region, its credentials resolved once (a sandbox without any is refused
// here rather than at its first launch), around a record that launched nothing.
boost::asio::awaitable<core::Result<SandboxHandle>> create_sandbox_cell(ConnectWithPort connect, core::Region region);

// The record's context connected, then the adoption with one GetRozuzed.
boost::asio::awaitable<core::Result<Sandbox>> adopt_running_vm(ConnectWithPort connect, AdoptionRecord record);
// The same, in a new cell.
boost::asio::awaitable<core::Result<SandboxHandle>> adopt_into_cell(ConnectWithPort connect, AdoptionRecord record);
// The VM registered under `name` in `store`, adopted in a new cell.
boost::asio::awaitable<core::Result<SandboxHandle>> adopt_named_into_cell(ConnectWithPort connect,
                                                                          std::shared_ptr<const NameStore> store,
                                                                          core::Region region, std::string name,
                                                                          std::optional<std::uint16_t> port);

// Builds a daemon session through the system adapters.
using BuildSession = std::function<core::Result<Session>(SessionBuilder)>;

// A session for the record, minting through a token source for its VM: no GetRozuzed, the
// first daemon request shows whether the record is right. InvalidArg "request timeout must
// be positive" for a zero timeout, before anything else.
boost::asio::awaitable<core::Result<Session>> attach_session(ConnectWithPort connect, BuildSession build,
                                                             AdoptionRecord record,
                                                             std::optional<core::TimeSpan> request_timeout);

// The cell's one launch, under its lock for the whole run.
boost::asio::awaitable<core::Result<SandboxHandle>> launch_locked(SandboxHandle cell, RunRequest request);
// The end of a launch made without waiting, under the cell's lock.
boost::asio::awaitable<core::Result<SandboxHandle>> wait_until_running_locked(SandboxHandle cell,
                                                                              core::TimeSpan timeout);

// Create, wait and record the image, under the cell's lock.
boost::asio::awaitable<core::Result<Image>> build_image_under_lock(SandboxHandle cell, ImageBuildRequest request);

// Runs the build once its create may go: as a task of its own that the caller follows (so a
// caller that stops waiting leaves it running to its end), or inline.
using RunBuild =
    std::function<boost::asio::awaitable<core::Result<Image>>(boost::asio::awaitable<core::Result<Image>>)>;

// `build_image_under_lock` after the project's files of `project_dir` are read on the
// blocking pool; a caller cancelled while they are read sends nothing.
boost::asio::awaitable<core::Result<Image>> build_image_after_reading(SandboxHandle cell,
                                                                      std::shared_ptr<const BuildInputs> inputs,
                                                                      ImageBuildRequest request,
                                                                      std::optional<std::string> project_dir,
                                                                      RunBuild run_build);

// Every version of the managed base whose full ARN is `arn`, under the cell's lock; a bare
// name is refused before any call.
boost::asio::awaitable<core::Result<std::vector<ManagedRozuzedImageVersionWire>>> managed_base_versions(
    SandboxHandle cell, std::string arn);

// The teardown of a `with` block's end. Its report is dropped, so a VM it leaves running
// with no terminate of this record ever accepted is named on one line.
boost::asio::awaitable<TeardownReport> exit_teardown(SandboxHandle cell);

}  // namespace tarnwick::app
