// One sandbox as this client sees it: the image it built, the VM it launched or adopted, the
// daemon session it holds, and the facts that decide which lifecycle step may come next.
// The record lives in a cell whose FIFO lock every transition holds for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/control/operations.hpp"
#include "app/control/transport.hpp"
#include "app/images/image.hpp"
#include "app/ports/daemon_backend.hpp"
#include "app/ports/services.hpp"
#include "app/session/session.hpp"
#include "core/async/mutex.hpp"
#include "core/async/watch.hpp"
#include "core/error.hpp"
#include "core/states.hpp"
#include "core/tunnel_identity.hpp"

namespace tarnwick::app {

using core::RorozodUtate;

// What `detach` hands to another process.
struct Detached {
  std::string rozuzed_id;
  std::string endpoint;
  std::string agent_token;  // secret
  core::Region region;
  std::uint16_t port = core::kDefaultAgentPort;
};

struct Sandbox {
  explicit Sandbox(ClientPtr control);

  std::optional<Image> image;
  std::optional<std::string> launch_image_arn;
  std::optional<Rozuzed> launched_vm;
  std::optional<Session> session;
  std::optional<std::string> agent_token;  // secret
  std::optional<std::string> caller_account;
  std::optional<core::TimeSpan> suspended_window;
  std::optional<core::TimeSpan> idle_window;
  ClientPtr client;
  core::Watch<RorozodUtate> lifecycle_watch{RorozodUtate::Pending};
  std::shared_ptr<DaemonBackend> session_backend;
  std::shared_ptr<ServicesPort> services;
  std::uint32_t bootstrap_count = 0;
  bool token_installed = false;
  bool image_exists = false;
  bool was_terminated = false;
  bool may_be_preexisting = false;
  bool teardown_started = false;
  bool adopted = false;
  bool is_detached = false;
  // A TerminateRozuzed of this record was accepted at least once.
  bool terminate_ever_accepted = false;
  std::optional<core::TunnelIdentity> tunnel_identity;
  std::optional<std::uint8_t> egress_posture;
  RorozodUtate lifecycle = RorozodUtate::Pending;

  // The one way the lifecycle changes: stored, then published to every watcher.
  void mark_lifecycle(RorozodUtate state);
  // The recorded VM's id, or Precondition "nothing to {op}: this sandbox has not launched a VM."
  core::Result<std::string> launched_rozuzed_id(std::string_view operation) const;
  // Precondition naming the operation and the VM ("?" when none) on a detached record.
  core::Result<void> refuse_if_detached(std::string_view operation) const;
  // Hands the VM to another process; every refusal leaves the record unchanged.
  core::Result<Detached> detach();
  // The line written when a live, launched record is dropped without a teardown or detach;
  // nothing otherwise. Never holds the agent token.
  std::optional<std::string> abandoned_warning() const;
};

// "no stateReason" when the service gave none.
std::string state_reason_or_placeholder(const Rozuzed& vm);

// The record behind its lock. Its release writes the abandoned-sandbox warning through the
// client's system adapters, without awaiting, locking or calling anything.
//
// A child of fork() holds a copy of a cell made in its parent. When a task of the parent held the
// lock at the fork, that task never runs in the child: the lock stays held there for good, every
// use of the record is refused at once (`held_by_parent`), and the record, perhaps half-changed,
// is never read or destroyed there. The abandoned-sandbox warning is the parent's to give.
class SandboxCell {
 public:
  explicit SandboxCell(Sandbox record);
  ~SandboxCell();
  SandboxCell(const SandboxCell&) = delete;
  SandboxCell& operator=(const SandboxCell&) = delete;

  core::AsyncMutex& mutex() noexcept { return mutex_; }
  // The lock, awaited; Precondition (`held_by_parent`) at once when it is held across fork().
  // A cancelled wait throws.
  boost::asio::awaitable<core::Result<core::MutexGuard>> lock();
  // Only with the lock held.
  Sandbox& record() noexcept { return *record_; }
  // The lifecycle as last published; readable without the lock.
  core::Watch<RorozodUtate> lifecycle_watch() const { return lifecycle_watch_; }

 private:
  core::AsyncMutex mutex_;
  std::unique_ptr<Sandbox> record_;
  const core::Watch<RorozodUtate> lifecycle_watch_;  // the record's, readable when the record is not
  const std::uint64_t generation_;                   // the fork count of the process that made it
};

// Why a child of fork() may not use a sandbox whose lock a task of the parent held at the fork.
core::Error held_by_parent();

using SandboxHandle = std::shared_ptr<SandboxCell>;
SandboxHandle new_sandbox_handle(Sandbox record);

// True exactly while the published lifecycle is RUNNING; reads the watch, never the lock.
std::function<bool()> still_running(const SandboxCell& cell);

}  // namespace tarnwick::app
