/*
 * Implements the shared sandbox operations on top of the app-level calls. Teardown keywords become
 * `app::TeardownOptions`. The context-manager exits run `app::exit_teardown`, either blocking on
 * the shared runtime or as a spawned twin task, and both paths drop the report and answer False.
 * Entering hands back a new reference to the object itself.
 */
#include "python/sandbox/sandbox_ops.hpp"

#include <utility>
#include <variant>

#include "app/sandbox/cell_calls.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/durations.hpp"
#include "python/session/session.hpp"

namespace tarnwick::python {

using app::SandboxHandle;

// A backoff that was never given leaves the default in place. One that was given but fails
// `checked_seconds` ends the conversion with that error before any other keyword is read.
core::Result<app::TeardownOptions> teardown_options(const TeardownArgs& a) {
  app::TeardownOptions o;
  auto backoff = checked_seconds(a.delete_backoff);
  if (!backoff) return core::fail(std::move(backoff.error()));
  if (*backoff) o.delete_backoff = **backoff;
  // `wait_for_terminated` holds either a bool or a number of seconds. False keeps the option as
  // `TeardownOptions` defaults it, and a number goes through the same seconds check as the
  // backoff.
  if (const bool* flag = std::get_if<bool>(&a.wait_for_terminated.value)) {
    if (*flag) o.wait_for_terminated = app::kLifecycleWait;
  } else {
    auto span = checked_seconds(std::get<double>(a.wait_for_terminated.value));
    if (!span) return core::fail(std::move(span.error()));
    o.wait_for_terminated = *span;
  }
  if (a.delete_attempts) o.delete_attempts = *a.delete_attempts;
  o.delete_image = a.delete_image;
  o.delete_log_group = a.delete_log_group;
  return o;
}

namespace {
// False from `__exit__` tells Python not to swallow an exception raised inside the `with` block.
PyObject* false_after_teardown(app::TeardownReport&&) { return to_py(false); }
}  // namespace

PyObject* exit_blocking(SandboxHandle cell) {
  return false_after_teardown(block_on_shared_runtime(app::exit_teardown(std::move(cell))));
}

std::unique_ptr<TwinTask> exit_twin(SandboxHandle cell) {
  return spawn_twin(app::exit_teardown(std::move(cell)), &false_after_teardown);
}

PyObject* enter_self(PyObject* self) { return Py_NewRef(self); }

std::unique_ptr<TwinTask> aenter_self(PyObject* self) { return std::make_unique<ReadyTwinTask>(Py_NewRef(self)); }

PyObject* session_over(SandboxHandle cell) { return session_into_py(app::SessionHolder{std::move(cell)}); }

}  // namespace tarnwick::python
