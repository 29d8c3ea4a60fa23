// What every Python class over a sandbox cell shares (`Sandbox` and `AgentVm`): the teardown
// keywords, the `with` block's ends, and the session over the cell.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/sandbox/record.hpp"
#include "app/sandbox/transitions.hpp"
#include "python/binding/args.hpp"
#include "python/binding/twin.hpp"

namespace tarnwick::python {

// The teardown keywords.
struct TeardownArgs {
  bool delete_image = false;
  bool delete_log_group = false;
  std::optional<std::uint32_t> delete_attempts;
  std::optional<double> delete_backoff;
  WaitForTerminated wait_for_terminated;
  static constexpr auto params = arguments(keyword("delete_image", &TeardownArgs::delete_image, "False"),
                                           keyword("delete_log_group", &TeardownArgs::delete_log_group, "False"),
                                           keyword("delete_attempts", &TeardownArgs::delete_attempts),
                                           keyword("delete_backoff", &TeardownArgs::delete_backoff),
                                           keyword("wait_for_terminated", &TeardownArgs::wait_for_terminated, "..."));
};

// The teardown settings: the backoff checked, then a numeric wait (True waits 300 s).
core::Result<app::TeardownOptions> teardown_options(const TeardownArgs& args);

// `__exit__` and `__aexit__`: the exit's teardown, answered by False.
PyObject* exit_blocking(app::SandboxHandle cell);
std::unique_ptr<TwinTask> exit_twin(app::SandboxHandle cell);
// `__enter__` and `__aenter__`: the object itself, nothing spawned.
PyObject* enter_self(PyObject* self);
std::unique_ptr<TwinTask> aenter_self(PyObject* self);

// A new `Session` over the cell: each of its requests reaches whatever live session the
// record holds then, under the sandbox lock.
PyObject* session_over(app::SandboxHandle cell);

}  // namespace tarnwick::python
