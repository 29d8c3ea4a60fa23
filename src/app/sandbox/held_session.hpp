// What a Python session holds: a daemon session of its own, or the sandbox whose record keeps
// the live one. Every operation reaches the live session through one rule: an owned session
// at once, a sandbox-held one under the sandbox lock, held to the end of the operation.
#pragma once

#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/record.hpp"
#include "app/session/exec.hpp"
#include "core/async/mutex.hpp"
#include "core/exec_options.hpp"

namespace tarnwick::app {

// Precondition, no wire kind: "this sandbox holds no session: it is {state} and terminate()
// drops the session because ... A new VM needs a new Sandbox."
core::Error no_live_session(RorozodUtate state);

// The record's live session (a copy sharing its transport), or the refusal. The lock is held.
core::Result<Session> require_live_session(const Sandbox& record);

// Cheap to copy: a copy of an owned session shares its transport; a copy of a sandbox holder
// is another reference to the same cell.
struct SessionHolder {
  std::variant<Session, SandboxHandle> held;

  bool in_sandbox() const noexcept { return held.index() == 1; }
};

// The live session and the guard that keeps it live (empty for an owned session). Dropping it
// releases the sandbox lock.
struct LiveSession {
  core::MutexGuard guard;
  Session session;
};

// Waits for the sandbox lock (a sandbox holder), then the live session or the refusal; the
// lock is released on a refusal.
boost::asio::awaitable<core::Result<LiveSession>> acquire_live_session(SessionHolder holder);

// The exec start under the lock, released once the start request (and its health read) ended.
boost::asio::awaitable<core::Result<ExecHandle>> start_exec_locked(SessionHolder holder, core::ExecOptions options);
// Start, wait and ack with the lock held throughout.
boost::asio::awaitable<core::Result<ExecResult>> run_sync_locked(SessionHolder holder, core::ExecOptions options,
                                                                 core::TimeSpan timeout);
// One kill request under the lock.
boost::asio::awaitable<core::Result<bool>> kill_locked(SessionHolder holder, std::string exec_id);
// One process-list request under the lock.
boost::asio::awaitable<core::Result<std::vector<ProcGroup>>> procs_locked(SessionHolder holder);

}  // namespace tarnwick::app
