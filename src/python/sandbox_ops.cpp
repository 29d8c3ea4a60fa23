/*
 * Implements the asynchronous sandbox operations shared by the Python classes. Each coroutine
 * either builds or adopts a sandbox and wraps it in a new handle, launches under the cell's mutex,
 * or tears down and then reports a possible leak. The exit functions pass `exit_teardown` to a
 * blocking call or to a twin task, and both answer False. The remaining functions convert Python
 * arguments. `teardown_options_from` turns the five keyword slots into `TeardownOptions`, and
 * returns nothing as soon as an extractor has refused a value.
 */
#include "python/sandbox_ops.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "app/names/adopt.hpp"
#include "app/sandbox/launch.hpp"
#include "edges/control/signed_transport.hpp"
#include "python/blocking.hpp"
#include "python/convert.hpp"
#include "python/durations.hpp"
#include "python/session.hpp"

namespace tarnwick::python {

template <class T>
using Op = boost::asio::awaitable<T>;
using app::SandboxHandle;

Op<core::Result<SandboxHandle>> create_sandbox_cell(core::Region region) {
  auto context = co_await edges::build_control_context(std::move(region));
  if (!context) co_return core::fail(std::move(context.error()));
  // Credentials are checked before any cell exists, so a failure here leaves no handle behind.
  if (auto ok = co_await (*context)->transport->check_credentials(); !ok) co_return core::fail(std::move(ok.error()));
  co_return app::new_sandbox_handle(app::Sandbox(std::move(*context)));
}

Op<core::Result<SandboxHandle>> adopt_into_cell(edges::AdoptionRecord record) {
  auto adopted = co_await edges::adopt_running_vm(std::move(record));
  if (!adopted) co_return core::fail(std::move(adopted.error()));
  co_return app::new_sandbox_handle(std::move(*adopted));
}

Op<core::Result<SandboxHandle>> adopt_named_vm(std::shared_ptr<const app::NameStore> store, core::Region region,
                                               std::string name, std::optional<std::uint16_t> port) {
  app::names::ConnectWithPort connect = &edges::connect_with_port;
  auto adopted = co_await app::names::adopt_from_record(std::move(store), std::move(region), std::move(name), port,
                                                        std::move(connect));
  if (!adopted) co_return core::fail(std::move(adopted.error()));
  co_return app::new_sandbox_handle(std::move(*adopted));
}

Op<core::Result<SandboxHandle>> launch_locked(SandboxHandle cell, app::RunRequest request) {
  // The guard lives until the coroutine returns. Other operations that take the cell's lock wait
  // for the whole launch rather than interleaving with it.
  auto guard = co_await cell->mutex().lock();
  auto launched = co_await app::run_sandbox(cell, std::move(request));
  if (!launched) co_return core::fail(std::move(launched.error()));
  // On success the same shared handle comes back, now with the launched record inside it.
  co_return cell;
}

Op<app::TeardownReport> exit_teardown(SandboxHandle cell) {
  // The teardown runs with default options and without this function holding the lock. The lock is
  // taken only afterwards, briefly, to read the record.
  auto report = co_await app::teardown(cell, app::TeardownOptions{});
  bool accepted_ever = false;
  app::ClientPtr client;
  {
    auto guard = co_await cell->mutex().lock();
    accepted_ever = cell->record().terminate_ever_accepted;
    client = cell->record().client;
  }
  // A line is printed only when `dropped_report_leak_line` yields one and the record has a client
  // with a system. Either way the report is still returned.
  if (auto line = app::dropped_report_leak_line(report, accepted_ever); line && client && client->system) {
    client->system->print_line(*line);
  }
  co_return report;
}

namespace {
PyObject* false_after_teardown(app::TeardownReport&&) { return to_py(false); }
}  // namespace

PyObject* exit_blocking(SandboxHandle cell) {
  return false_after_teardown(block_on_shared_runtime(exit_teardown(std::move(cell))));
}

std::unique_ptr<TwinTask> exit_twin(SandboxHandle cell) {
  return spawn_twin(exit_teardown(std::move(cell)), &false_after_teardown);
}

PyObject* enter_self(PyObject* self) { return Py_NewRef(self); }

// The slots are not read; the object itself is the whole answer.
std::unique_ptr<TwinTask> aenter_self(PyObject* self, const Slots&) {
  return std::make_unique<ReadyTwinTask>(Py_NewRef(self));
}

PyObject* session_over(SandboxHandle cell) { return session_into_py(app::SessionHolder{std::move(cell)}); }

bool extract_executable(PyObject* obj, const char* name, std::string& out) {
  std::vector<std::uint8_t> bytes;
  if (!extract_binary(obj, name, bytes)) return false;
  // Each byte becomes one char of `out`, with no text decoding.
  out.assign(bytes.begin(), bytes.end());
  return true;
}

std::optional<app::TeardownOptions> teardown_options_from(const Slots& s) {
  bool delete_image = false, delete_log_group = false;
  std::optional<std::uint32_t> attempts;
  std::optional<double> backoff;
  WaitForTerminated wait;
  // The `||` chain stops at the first extractor that refuses. Slot indices 0 to 4 must stay in the
  // order of `kTeardownKw`.
  if (!extract_bool(s[0], "delete_image", delete_image) || !extract_bool(s[1], "delete_log_group", delete_log_group) ||
      !extract_opt_u32(s[2], "delete_attempts", attempts) || !extract_opt_f64(s[3], "delete_backoff", backoff) ||
      !extract_wait_for_terminated(s[4], "wait_for_terminated", wait)) {
    return std::nullopt;
  }
  app::TeardownOptions o;
  // If `seconds_setting` refuses a value, the result is nothing and the remaining settings are
  // never filled.
  if (backoff && !seconds_setting(*backoff, o.delete_backoff)) return std::nullopt;
  if (const bool* flag = std::get_if<bool>(&wait.value)) {
    if (*flag) o.wait_for_terminated = app::kLifecycleWait;
  } else {
    core::TimeSpan span;
    if (!seconds_setting(std::get<double>(wait.value), span)) return std::nullopt;
    o.wait_for_terminated = span;
  }
  // Without `delete_attempts`, the default count in `TeardownOptions` is kept.
  if (attempts) o.delete_attempts = *attempts;
  o.delete_image = delete_image;
  o.delete_log_group = delete_log_group;
  return o;
}

}  // namespace tarnwick::python
