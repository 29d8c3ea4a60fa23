/*
 * Drives one VM through its lifecycle calls: read, suspend, resume, terminate, and a polling wait
 * for a state. Every call checks the id first, and the status-only calls discard the 2xx body.
 * Resume and the wait turn raw outcomes into more specific errors using get_rozuzed's record. A
 * refused resume of an ended VM becomes WindowClosed, and reaching a fail-on state becomes
 * LaunchDied carrying the state reason. The wait uses the client's clock both for elapsed time and
 * for its sleeps.
 */
#include "app/control/lifecycle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/control/paths.hpp"
#include "app/control/retry.hpp"
#include "core/checks.hpp"
#include "core/text.hpp"
#include "core/timeout_error.hpp"

namespace tarnwick::app {

namespace {

constexpr std::string_view kMember = "rozuzedIdentifier";

// Only success or the error matters here; the answer body is discarded.
Op<void> send_status_only(ClientPtr client, ControlRequest request) {
  auto answer = co_await send_control_request(client, std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return core::Result<void>{};
}

// Exact text match against the list; an empty list never matches.
bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Falls back to fixed text so error messages always show something where the reason goes.
std::string reason_text(const Rozuzed& vm) { return vm.state_reason ? *vm.state_reason : "no stateReason"; }

}  // namespace

// Example: {"A","B"} becomes ["A", "B"], each item quoted by core::quoted, and an empty vector
// gives [].
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += core::quoted(texts[i]);
  }
  return out + "]";
}

Op<Rozuzed> get_rozuzed(ClientPtr client, std::string id) {
  if (auto ok = core::require_identifier(kMember, id); !ok) co_return core::fail(std::move(ok.error()));
  ControlRequest request{rozuzed_path(id), std::nullopt, "GetRozuzed", Method::Get};
  auto answer = co_await send_control_request(client, std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  // The operation name is passed so that a body that fails to read names GetRozuzed in its error.
  auto wire = RozuzedResponseWire::read("GetRozuzed", *answer);
  if (!wire) co_return core::fail(std::move(wire.error()));
  co_return rozuzed_record_from_wire(std::move(*wire));
}

Op<void> suspend_rozuzed(ClientPtr client, std::string id) {
  if (auto ok = core::require_identifier(kMember, id); !ok) co_return core::fail(std::move(ok.error()));
  auto request = ControlRequest::post_empty(rozuzed_path(id) + "/suspend", "SuspendRozuzed");
  co_return co_await send_status_only(client, std::move(request));
}

Op<void> terminate_rozuzed(ClientPtr client, std::string id) {
  if (auto ok = core::require_identifier(kMember, id); !ok) co_return core::fail(std::move(ok.error()));
  // Termination is a DELETE on the VM's own path, unlike suspend and resume, which POST to an
  // action path.
  ControlRequest request{rozuzed_path(id), std::nullopt, "TerminateRozuzed", Method::Delete};
  co_return co_await send_status_only(client, std::move(request));
}

Op<void> resume_rozuzed(ClientPtr client, std::string id) {
  if (auto ok = core::require_identifier(kMember, id); !ok) co_return core::fail(std::move(ok.error()));
  auto request = ControlRequest::post_empty(rozuzed_path(id) + "/resume", "ResumeRozuzed");
  auto sent = co_await send_status_only(client, std::move(request));
  if (sent) co_return sent;
  auto refusal = std::move(sent.error());
  // Non-Platform errors, such as transport failures, are returned as they are. Only a service
  // refusal leads to the probe.
  if (refusal.kind() != core::ErrorKind::Platform) co_return core::fail(std::move(refusal));
  // If the probe itself fails, its error is not reported; the original refusal is returned
  // instead.
  auto probe = co_await get_rozuzed(client, id);
  // Only TERMINATED or TERMINATING turns the refusal into WindowClosed; any other state keeps the
  // original refusal.
  if (!probe || (probe->state != "TERMINATED" && probe->state != "TERMINATING")) co_return core::fail(std::move(refusal));
  // The refusal is attached as the source, so its details survive under the more specific error.
  co_return core::fail(
      core::Error::make(core::ErrorKind::WindowClosed,
                        fmt::format("rozuzed {} can't be resumed: the service refused ResumeRozuzed, and GetRozuzed "
                                    "reports the VM {} ({}). A VM that has ended doesn't come back; launch a new one.",
                                    id, probe->state, reason_text(*probe)))
          .with_source(refusal));
}

core::Error launch_died_error(const Rozuzed& vm, const std::vector<std::string>& wanted) {
  return core::Error::make(
      core::ErrorKind::LaunchDied,
      fmt::format("rozuzed {} reached {} before {}: {}. A VM that reaches a terminal state before RUNNING died during "
                  "startup, and for a hook-serving daemon that almost always means a lifecycle hook failed — the "
                  "stateReason above is the only evidence left, because the VM is gone (docs/PLATFORM.md, 'RozuzED "
                  "states, and terminal states reached before RUNNING').",
                  vm.id, vm.state, quoted_list(wanted), reason_text(vm)));
}

Op<Rozuzed> wait_for_state(ClientPtr client, std::string id, std::vector<std::string> wanted,
                           std::vector<std::string> fail_on, core::TimeSpan timeout, core::TimeSpan poll_interval) {
  if (auto ok = core::require_identifier(kMember, id); !ok) co_return core::fail(std::move(ok.error()));
  const auto start = client->clock->elapsed();
  for (;;) {
    auto vm = co_await get_rozuzed(client, id);
    if (!vm) co_return core::fail(std::move(vm.error()));
    // Wanted states are checked before fail-on ones, so a state that appears in both lists counts
    // as reached.
    if (contains(wanted, vm->state)) co_return std::move(*vm);
    if (contains(fail_on, vm->state)) co_return core::fail(launch_died_error(*vm, wanted));
    auto now = client->clock->elapsed();
    // A clock reading at or before the start counts as zero waited, so the subtraction never goes
    // negative.
    auto waited = now > start ? now.to_chrono() - start.to_chrono() : std::chrono::nanoseconds(0);
    // The timeout is checked only after a poll that matched neither list. Example: with timeout
    // 10s, poll_interval 3s and instant calls, polls run at 0, 3, 6, 9 and 12 seconds. The
    // 12-second poll still gets its chance to match before Timeout is returned.
    if (waited >= timeout.to_chrono()) {
      auto what = fmt::format("rozuzed {} never reached {} (last state {})", id, quoted_list(wanted), vm->state);
      co_return core::fail(core::timeout_error(what, std::chrono::duration<double>(waited)));
    }
    co_await client->clock->sleep(poll_interval);
  }
}

}  // namespace tarnwick::app
