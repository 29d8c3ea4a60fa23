/*
 * Suspend, resume and teardown of a sandbox's VM. Each first takes the cell's lock and keeps the
 * guard until it returns, so the service calls and polls for one record never interleave. Each
 * then checks the record with `refuse_if_detached`, and suspend and resume also with
 * `launched_rozuzed_id`. Next it issues the control call and waits with `wait_for_state`,
 * recording each outcome through `mark_lifecycle` so that lock-free watchers see it. Suspend and
 * resume return errors; teardown folds every failure into its report, and
 * `dropped_report_leak_line` turns a leaked report into one warning.
 */
#include "app/sandbox/transitions.hpp"

#include <fmt/format.h>

#include "app/control/image_admin.hpp"
#include "app/control/lifecycle.hpp"
#include "app/session/token_cache.hpp"

namespace tarnwick::app {
namespace {

using core::Error;
using core::ErrorKind;

std::string_view state_name(RorozodUtate s) { return core::rorozod_utate::name(s); }

}  // namespace

boost::asio::awaitable<core::Result<std::string>> suspend_locked(std::shared_ptr<SandboxCell> cell) {
  // The guard lives until the coroutine returns. A lock held across fork() fails here with
  // `held_by_parent`.
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  Sandbox& r = cell->record();
  if (auto ok = r.refuse_if_detached("suspend"); !ok) co_return core::fail(std::move(ok.error()));
  auto id = r.launched_rozuzed_id("suspend");
  if (!id) co_return core::fail(std::move(id.error()));
  // A non-Running record is refused locally, before any service call is made.
  if (r.lifecycle != RorozodUtate::Running) {
    co_return core::fail(Error::invalid_arg(fmt::format(
        "rozuzed {} is {} and a suspend is only issued from RUNNING (STATE-5). Refused here rather than by the "
        "service, because the service's answer about a non-running id does not say which of the two things went "
        "wrong \u2014 and a suspend issued from SUSPENDED is a caller who believes they resumed.",
        *id, state_name(r.lifecycle))));
  }
  if (auto ok = co_await suspend_rozuzed(r.client, *id); !ok) co_return core::fail(std::move(ok.error()));
  // Suspending is published only after the service accepts the call and before the wait, so
  // `still_running` turns false at once.
  r.mark_lifecycle(RorozodUtate::Suspending);
  std::vector<std::string> wanted{"SUSPENDED", "TERMINATED"};
  // Waits up to kLifecycleWait (300 s), polling every kLifecyclePoll (5 s). TERMINATED is accepted
  // too, so a VM that died while suspending is reported as terminated rather than as a failed
  // wait.
  auto vm = co_await wait_for_state(r.client, *id, std::move(wanted), {}, kLifecycleWait, kLifecyclePoll);
  if (!vm) co_return core::fail(std::move(vm.error()));
  if (vm->state == "SUSPENDED") {
    r.mark_lifecycle(RorozodUtate::Suspended);
  } else if (vm->state == "TERMINATED") {
    r.was_terminated = true;
    r.mark_lifecycle(RorozodUtate::Terminated);
  } else {
    co_return core::fail(Error::make(
        ErrorKind::Platform,
        fmt::format("the suspend wait returned {}, which is neither SUSPENDED nor TERMINATED \u2014 and those two "
                    "are what this client asked for.",
                    vm->state)));
  }
  // The snapshot from the wait replaces the recorded VM. The returned text is the name of the new
  // lifecycle.
  r.launched_vm = std::move(*vm);
  co_return std::string(state_name(r.lifecycle));
}

boost::asio::awaitable<core::Result<std::shared_ptr<SandboxCell>>> resume_locked(std::shared_ptr<SandboxCell> cell) {
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  Sandbox& r = cell->record();
  if (auto ok = r.refuse_if_detached("resume"); !ok) co_return core::fail(std::move(ok.error()));
  auto id = r.launched_rozuzed_id("resume");
  if (!id) co_return core::fail(std::move(id.error()));
  // Builds the same InvalidArg whether the state comes from the record or from the service.
  auto state7 = [&](std::string_view state) {
    return Error::invalid_arg(
        fmt::format("rozuzed {} is {} and a resume is only issued from SUSPENDED (STATE-7).", *id, state));
  };
  // `was_terminated` is checked as well, because teardown sets it while the lifecycle is still
  // only Terminating.
  if (r.was_terminated || r.lifecycle == RorozodUtate::Terminated) {
    co_return core::fail(Error::invalid_arg(fmt::format(
        "rozuzed {} was terminated, and a terminated VM never returns to RUNNING (STATE-11). There is nothing to "
        "resume: the guest's memory is gone, so even a call the service accepted would hand back a different "
        "machine.",
        *id)));
  }
  // The record says Running, so the service is asked. SUSPENDED continues to the resume below, and
  // TERMINATING or TERMINATED fail with WindowClosed. Any other state, RUNNING included, is
  // refused through `state7`.
  if (r.lifecycle == RorozodUtate::Running) {
    // The idle policy may have suspended or ended the VM without this client knowing.
    auto vm = co_await get_rozuzed(r.client, *id);
    if (!vm) co_return core::fail(std::move(vm.error()));
    auto reported = core::rorozod_utate::parse(vm->state);
    if (!reported) {
      co_return core::fail(
          Error::make(ErrorKind::Platform, fmt::format("rozuzed {} reports unknown state {}", *id, vm->state)));
    }
    // The state text and reason are copied before the snapshot is moved into the record.
    const std::string state_text = vm->state;
    const std::string reason = state_reason_or_placeholder(*vm);
    r.launched_vm = std::move(*vm);
    if (*reported == RorozodUtate::Suspended) {
      r.mark_lifecycle(RorozodUtate::Suspended);
    } else if (*reported == RorozodUtate::Terminating || *reported == RorozodUtate::Terminated) {
      r.was_terminated = true;
      r.mark_lifecycle(RorozodUtate::Terminated);
      co_return core::fail(Error::make(
          ErrorKind::WindowClosed,
          fmt::format("rozuzed {} can't be resumed: GetRozuzed reports the VM {} ({}). A VM that has ended doesn't "
                      "come back; launch a new one.",
                      *id, state_text, reason)));
    } else {
      co_return core::fail(state7(state_text));
    }
  }
  // After the refresh above, Suspended is the only state that is allowed through.
  if (r.lifecycle != RorozodUtate::Suspended) co_return core::fail(state7(state_name(r.lifecycle)));
  if (auto ok = co_await resume_rozuzed(r.client, *id); !ok) {
    // A WindowClosed answer marks the record terminated, so a later resume is refused locally.
    if (ok.error().kind() == ErrorKind::WindowClosed) {
      r.was_terminated = true;
      r.mark_lifecycle(RorozodUtate::Terminated);
    }
    co_return core::fail(std::move(ok.error()));
  }
  std::vector<std::string> wanted{"RUNNING"};
  std::vector<std::string> fail_on{"TERMINATED", "TERMINATING"};
  // TERMINATED and TERMINATING are passed as the states on which the wait fails, rather than
  // waited out.
  auto vm = co_await wait_for_state(r.client, *id, std::move(wanted), std::move(fail_on), kLifecycleWait, kLifecyclePoll);
  if (!vm) co_return core::fail(std::move(vm.error()));
  // Running is published only after the wait succeeds.
  r.mark_lifecycle(RorozodUtate::Running);
  r.launched_vm = std::move(*vm);
  // This check comes after the lifecycle update, so the record reads Running even when it fails.
  if (!r.session) {
    co_return core::fail(Error::make(ErrorKind::Unexpected,
                                     "the VM resumed but this sandbox holds no session, which run() always builds"));
  }
  // The endpoint can change across a resume. Clearing the cache makes the next request mint a
  // fresh token.
  r.session->set_endpoint(r.launched_vm->endpoint);
  if (const auto& cache = r.session->transport()->token_cache()) co_await cache->clear();
  co_return cell;
}

boost::asio::awaitable<TeardownReport> teardown(std::shared_ptr<SandboxCell> cell, TeardownOptions options) {
  TeardownReport report;
  auto guard = co_await cell->lock();
  // The record must not be touched without the lock. The report carries the lock error and the
  // lifecycle read from the watch.
  if (!guard) {
    report.failures.push_back(guard.error().message());
    report.lifecycle = cell->lifecycle_watch().get();
    co_return report;
  }
  Sandbox& r = cell->record();
  // A detached record is not torn down: the report has one failure line, and `undeleted` stays
  // empty.
  if (auto ok = r.refuse_if_detached("terminate"); !ok) {
    report.failures.push_back(ok.error().message());
    report.lifecycle = r.lifecycle;
    co_return report;
  }
  // Set before any service call, so even a failed terminate blocks `detach` and silences the
  // abandoned warning.
  r.teardown_started = true;
  r.session.reset();
  if (r.launched_vm) {
    const std::string id = r.launched_vm->id;
    // Terminating and `was_terminated` are set before the call, so a refused terminate still
    // leaves resume refused locally.
    r.mark_lifecycle(RorozodUtate::Terminating);
    r.was_terminated = true;
    auto terminated = co_await terminate_rozuzed(r.client, id);
    if (!terminated) {
      report.failures.push_back(fmt::format("terminate {}: {}", id, terminated.error().message()));
      // The id in `undeleted` makes `leaked()` true.
      report.undeleted.push_back(id);
    } else {
      report.terminate_accepted = true;
      r.terminate_ever_accepted = true;
      // The wait happens only when a limit is given, and that span is its limit. Without it, the
      // lifecycle stays Terminating.
      if (options.wait_for_terminated) {
        std::vector<std::string> wanted{"TERMINATED"};
        auto vm = co_await wait_for_state(r.client, id, std::move(wanted), {}, *options.wait_for_terminated,
                                          kLifecyclePoll);
        if (vm) {
          r.mark_lifecycle(RorozodUtate::Terminated);
          r.launched_vm = std::move(*vm);
        } else {
          report.failures.push_back(
              fmt::format("waiting for {} to reach TERMINATED: {}", id, vm.error().message()));
        }
      }
    }
  }
  // `image_deleted` stays empty when deletion was not asked for, and is false when no image was
  // recorded.
  if (options.delete_image) {
    if (!r.image) {
      report.image_deleted = false;
    } else {
      const std::string identifier = r.image->identifier;
      const bool deleted = co_await delete_image(r.client, identifier, options.delete_attempts, options.delete_backoff);
      report.image_deleted = deleted;
      if (deleted) {
        r.image_exists = false;
      } else {
        report.failures.push_back(fmt::format("the image {} survived {} delete attempts", identifier,
                                              std::max<std::uint32_t>(options.delete_attempts, 1)));
        report.undeleted.push_back(identifier);
      }
    }
  }
  // The log group is never deleted here. When asked for and an image exists, it is always reported
  // as a failure and listed as undeleted.
  if (options.delete_log_group && r.image) {
    const std::string group = r.image->log_group_name();
    report.failures.push_back(fmt::format(
        "the build log group {} was not deleted: CloudWatch Logs is outside this client's dependencies, so the group "
        "is reported rather than removed; the service created it, so no infrastructure stack owns it, and destroying "
        "such a stack leaves it behind.",
        group));
    report.undeleted.push_back(group);
  }
  // This is the record's state at the end, for example Terminating when no wait was asked for.
  report.lifecycle = r.lifecycle;
  co_return report;
}

std::optional<std::string> dropped_report_leak_line(const TeardownReport& report, bool terminate_ever_accepted) {
  // No line when nothing was left behind, or when any terminate of this record was ever accepted.
  if (!report.leaked() || terminate_ever_accepted) return std::nullopt;
  std::string undeleted;
  // Joins entries with ", " and failures with "; ". For example, undeleted {"vm", "image"} reads
  // "vm, image".
  for (const auto& u : report.undeleted) undeleted += (undeleted.empty() ? "" : ", ") + u;
  std::string failures;
  for (const auto& f : report.failures) failures += (failures.empty() ? "" : "; ") + f;
  return fmt::format(
      "warning: the sandbox's teardown at the end of its with block left {} behind ({}); a VM that's still live bills "
      "until it ends. Call terminate() yourself to read the report.",
      undeleted, failures);
}

}  // namespace tarnwick::app
