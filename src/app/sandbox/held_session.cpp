/*
 * Implements the single path by which held operations reach a live session. An owned session is
 * handed over at once with an empty guard. A sandbox holder first waits for the cell's lock and
 * then reads the session from its record. A record without a session is refused, and the refusal
 * text names the record's lifecycle state.
 */
#include "app/sandbox/held_session.hpp"

#include <fmt/format.h>

namespace tarnwick::app {

core::Error no_live_session(RorozodUtate state) {
  return core::Error::make(
      core::ErrorKind::Precondition,
      fmt::format("this sandbox holds no session: it is {} and terminate() drops the session because the only "
                  "remaining use of its cached proxy token would be a request against a VM that is going away. A "
                  "new VM needs a new Sandbox.",
                  core::rorozod_utate::name(state)));
}

core::Result<Session> require_live_session(const Sandbox& record) {
  if (!record.session) return core::fail(no_live_session(record.lifecycle));
  return *record.session;
}

boost::asio::awaitable<core::Result<LiveSession>> acquire_live_session(SessionHolder holder) {
  // A default MutexGuard holds nothing, so dropping this LiveSession releases no lock.
  if (auto* owned = std::get_if<Session>(&holder.held)) co_return LiveSession{core::MutexGuard{}, std::move(*owned)};
  SandboxHandle cell = std::get<SandboxHandle>(std::move(holder.held));
  auto guard = co_await cell->lock();
  if (!guard) co_return core::fail(std::move(guard.error()));
  auto live = require_live_session(cell->record());
  // Returning here destroys guard, so the lock is released before the caller sees the refusal.
  if (!live) co_return core::fail(std::move(live.error()));  // the guard goes with the frame
  // The guard moves into the LiveSession, so the lock stays held for as long as the caller keeps
  // that value.
  co_return LiveSession{std::move(*guard), std::move(*live)};
}

}  // namespace tarnwick::app
