// The sandbox operations that every Python class over a sandbox cell shares (`Sandbox` and
// `AgentVm`): making, adopting and launching the cell's record, the teardown of a `with`
// block's end, and the conversions of the keywords both classes take.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/ports/name_store.hpp"
#include "app/sandbox/launch_request.hpp"
#include "app/sandbox/record.hpp"
#include "app/sandbox/transitions.hpp"
#include "core/region.hpp"
#include "edges/sandbox/adopt.hpp"
#include "python/args.hpp"
#include "python/twin.hpp"

namespace tarnwick::python {

// The context of the region, its credentials resolved once (a sandbox without any is refused
// here rather than at its first launch), around a record that launched nothing.
boost::asio::awaitable<core::Result<app::SandboxHandle>> create_sandbox_cell(core::Region region);

// The VM adopted with one GetRozuzed, in a new cell.
boost::asio::awaitable<core::Result<app::SandboxHandle>> adopt_into_cell(edges::AdoptionRecord record);

// The VM registered under `name` in `store`, adopted in a new cell.
boost::asio::awaitable<core::Result<app::SandboxHandle>> adopt_named_vm(std::shared_ptr<const app::NameStore> store,
                                                                        core::Region region, std::string name,
                                                                        std::optional<std::uint16_t> port);

// The cell's one launch, under its lock for the whole run.
boost::asio::awaitable<core::Result<app::SandboxHandle>> launch_locked(app::SandboxHandle cell,
                                                                       app::RunRequest request);

// The teardown of a `with` block's end. Its report is dropped, so a VM it leaves running
// with no terminate of this record ever accepted is named on one line.
boost::asio::awaitable<app::TeardownReport> exit_teardown(app::SandboxHandle cell);

// `__exit__` and `__aexit__`: the exit's teardown, answered by False.
PyObject* exit_blocking(app::SandboxHandle cell);
std::unique_ptr<TwinTask> exit_twin(app::SandboxHandle cell);
// `__enter__` and `__aenter__`: the object itself, nothing spawned.
PyObject* enter_self(PyObject* self);
std::unique_ptr<TwinTask> aenter_self(PyObject* self, const Slots&);

// A new `Session` over the cell: each of its requests reaches whatever live session the
// record holds then, under the sandbox lock.
PyObject* session_over(app::SandboxHandle cell);

// An executable's bytes (bytes-like; a `str` is refused).
bool extract_executable(PyObject* obj, const char* name, std::string& out);

// The teardown keywords, in the order the slots hold them.
inline constexpr Param kTeardownKw[] = {{"delete_image", false, "False"},
                                        {"delete_log_group", false, "False"},
                                        {"delete_attempts", false},
                                        {"delete_backoff", false},
                                        {"wait_for_terminated", false, "..."}};
// `__exit__` and `__aexit__`: three optional arguments, ignored.
inline constexpr Param kExitParams[] = {{"exc_type", false}, {"exc_value", false}, {"traceback", false}};

// The teardown settings from the slots of `kTeardownKw`: backoff, then a numeric wait, then
// attempts; nothing, with the refusal raised, on the first bad value.
std::optional<app::TeardownOptions> teardown_options_from(const Slots& slots);

}  // namespace tarnwick::python
