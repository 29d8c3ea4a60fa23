/*
 * Implements the sandbox record's guards and hand-off, and the cell that keeps the record behind
 * an async mutex. The Sandbox methods read the record's flags (detached, launched VM, lifecycle,
 * teardown started) and answer with Precondition errors that leave it as it was; only `detach`
 * changes it, and only after every check has passed. SandboxCell stores the record's lifecycle
 * watch and the process's fork generation when it is built. Its destructor uses that generation to
 * tell a fork child from the process that made it, and `lock` turns a lock held across the fork
 * into `held_by_parent`. `still_running` reads only the stored watch.
 */
#include "app/sandbox/record.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fork_generation.hpp"

namespace tarnwick::app {
namespace {

// Pending, Running, Suspending and Suspended count as live. Terminating and Terminated do not, so
// a record whose VM is already ending never produces the abandoned warning.
bool live_state(RorozodUtate s) {
  return s == RorozodUtate::Pending || s == RorozodUtate::Running || s == RorozodUtate::Suspending ||
         s == RorozodUtate::Suspended;
}

}  // namespace

Sandbox::Sandbox(ClientPtr control) : client(std::move(control)) {}

// The field is what lock holders read, and the watch is what lock-free readers such as
// `still_running` see; setting both here keeps them equal.
void Sandbox::mark_lifecycle(RorozodUtate state) {
  lifecycle = state;
  lifecycle_watch.set(state);
}

core::Result<std::string> Sandbox::launched_rozuzed_id(std::string_view operation) const {
  if (!launched_vm) {
    return core::fail(core::Error::precondition(fmt::format("nothing to {}: this sandbox has not launched a VM.", operation)));
  }
  return launched_vm->id;
}

core::Result<void> Sandbox::refuse_if_detached(std::string_view operation) const {
  if (!is_detached) return {};
  // "?" fills the message when no VM was ever recorded.
  const std::string_view id = launched_vm ? std::string_view(launched_vm->id) : std::string_view("?");
  return core::fail(core::Error::precondition(fmt::format(
      "cannot {0}: rozuzed {1} was detached and belongs to whoever adopts it. Adopt it with `Sandbox::adopt` and {0} "
      "through that handle.",
      operation, id)));
}

core::Result<Detached> Sandbox::detach() {
  // The detached check comes first, so a second `detach` is refused as detached rather than for
  // some other reason.
  if (auto r = refuse_if_detached("detach"); !r) return core::fail(std::move(r.error()));
  if (!launched_vm) return core::fail(core::Error::precondition("nothing to detach: this sandbox has not launched a VM."));
  // `teardown_started` refuses a hand-off even while `lifecycle` still reads Running, for example
  // after a teardown whose terminate call failed.
  if (teardown_started || lifecycle == RorozodUtate::Terminating || lifecycle == RorozodUtate::Terminated) {
    return core::fail(core::Error::precondition(fmt::format(
        "rozuzed {} is {} and there is no live VM to hand off; only a PENDING, RUNNING, or SUSPENDED VM can be "
        "adopted.",
        launched_vm->id, core::rorozod_utate::name(lifecycle))));
  }
  // A live session's token takes precedence over the stored `agent_token`; whichever is found is
  // moved into the result.
  std::optional<std::string> token = session ? std::optional<std::string>(session->agent_token()) : agent_token;
  if (!token) {
    return core::fail(core::Error::precondition(fmt::format(
        "rozuzed {} has no agent token to hand off; an adopter could not reach its daemon.", launched_vm->id)));
  }
  // The result is built before any field changes, so every refusal above leaves the record
  // untouched. Afterwards the session and token are dropped, and `is_detached` makes every later
  // operation refuse.
  Detached out{launched_vm->id, launched_vm->endpoint, std::move(*token), client->region, client->agent_port};
  is_detached = true;
  session.reset();
  agent_token.reset();
  return out;
}

std::optional<std::string> Sandbox::abandoned_warning() const {
  // For example, a launched record last seen RUNNING that was neither torn down, adopted nor
  // detached gets the warning; a record that never launched, or is Terminating, gets nothing.
  if (teardown_started || adopted || is_detached || !launched_vm || !live_state(lifecycle)) return std::nullopt;
  return fmt::format(
      "warning: the Sandbox for rozuzed {0} was dropped in {1} without terminate() or detach(). Nothing was torn "
      "down \u2014 Drop cannot await, so a teardown here would deadlock inside a runtime. {1} is the state this "
      "sandbox last saw, and the platform may have suspended or ended the VM since. A VM that's still live bills "
      "until it ends, at its maximumDurationInSeconds ceiling at the latest: terminate it with `tarnwick terminate "
      "{0}`.",
      launched_vm->id, core::rorozod_utate::name(lifecycle));
}

std::string state_reason_or_placeholder(const Rozuzed& vm) { return vm.state_reason.value_or("no stateReason"); }

SandboxCell::SandboxCell(Sandbox record)
    : record_(std::make_unique<Sandbox>(std::move(record))),
      lifecycle_watch_(record_->lifecycle_watch),
      generation_(core::fork_generation()) {}

SandboxCell::~SandboxCell() {
  // A generation different from the current one means this destructor is running in a fork child.
  // If the lock was held at the fork, the record is released without being read or destroyed.
  // Either way no warning is printed in the child.
  if (generation_ != core::fork_generation()) {
    // Kept for good when the parent's task may have left it half-changed.
    if (mutex_.held_across_fork()) (void)record_.release();
    return;
  }
  // The warning is printed only when a client with a system adapter exists; otherwise it is
  // silently skipped.
  if (auto line = record_->abandoned_warning(); line && record_->client && record_->client->system) {
    record_->client->system->print_line(*line);
  }
}

boost::asio::awaitable<core::Result<core::MutexGuard>> SandboxCell::lock() {
  boost::system::error_code ec;
  // `redirect_error` puts a lock failure into `ec` instead of throwing, so the fork case below can
  // be told apart from other errors.
  core::MutexGuard guard = co_await mutex_.async_lock(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == core::held_across_fork()) co_return core::fail(held_by_parent());
  // Any other lock error, such as a cancelled wait, is rethrown rather than returned.
  if (ec) throw boost::system::system_error(ec);
  co_return guard;
}

core::Error held_by_parent() {
  return core::Error::precondition(
      "this sandbox was in use by the parent process when fork() was called, and an operation of the parent "
      "holds it for good in this child; to use the VM here, hand it over with `detach` in the parent and "
      "`Sandbox.adopt` it in this process, or make a new Sandbox here");
}

SandboxHandle new_sandbox_handle(Sandbox record) { return std::make_shared<SandboxCell>(std::move(record)); }

std::function<bool()> still_running(const SandboxCell& cell) {
  // The lambda reads only the watch captured from the cell, never the record or the lock, and
  // answers true only for Running.
  return [watch = cell.lifecycle_watch()] { return watch.get() == RorozodUtate::Running; };
}

}  // namespace tarnwick::app
