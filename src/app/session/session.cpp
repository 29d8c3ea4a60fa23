/*
 * Builds sessions and the per-process upload identity cell they share. The setters take an rvalue
 * builder, store one setting each and move the builder into their result, so calls chain on a
 * temporary. build fills in a missing backend and clock from the SystemPort, then wires one
 * SessionTransport that every copy of the Session shares. The upload identity cell keeps one value
 * per process: a forked child's cell is seeded from the parent's only when the parent's lock can
 * be taken without waiting.
 */
#include "app/session/session.hpp"

namespace tarnwick::app {

UploadIdentityCell::UploadIdentityCell()
    : here_([](Here* inherited) {
        auto here = std::make_unique<Here>();
        // A thread of the parent may hold its lock for good: take the value only when it is free.
        if (inherited && inherited->mutex.try_lock()) {
          // Only the value is copied: make_unique gave this Here its own fresh mutex and init
          // lock, so a lock held in the parent never carries over.
          here->value = inherited->value;
          inherited->mutex.unlock();
        }
        return here;
      }) {}

// For example, `SessionBuilder(e, t).with_port(p).with_clock(c)` moves the same strings along the
// chain without copying them.
SessionBuilder SessionBuilder::with_request_timeout(core::TimeSpan timeout) && {
  request_timeout_ = timeout;
  return std::move(*this);
}

SessionBuilder SessionBuilder::with_port(std::uint16_t port) && {
  port_ = port;
  return std::move(*this);
}

SessionBuilder SessionBuilder::with_egress_posture(std::uint8_t posture) && {
  egress_posture_ = posture;
  return std::move(*this);
}

SessionBuilder SessionBuilder::with_token_source(std::shared_ptr<ProxyTokenSource> source) && {
  token_source_ = std::move(source);
  return std::move(*this);
}

SessionBuilder SessionBuilder::with_backend(std::shared_ptr<DaemonBackend> backend) && {
  backend_ = std::move(backend);
  return std::move(*this);
}

SessionBuilder SessionBuilder::with_clock(std::shared_ptr<ClockPort> clock) && {
  clock_ = std::move(clock);
  return std::move(*this);
}

core::Result<Session> SessionBuilder::build(const SystemPort& system) && {
  // Moved into a local so that every later move takes from `b`; the builder this was called on is
  // left moved-from on every path, failures included.
  SessionBuilder b = std::move(*this);
  if (!b.backend_) {
    auto made = system.http_client(b.endpoint_, b.request_timeout_);
    if (!made) return core::fail(std::move(made.error()));
    b.backend_ = std::move(*made);
  }
  if (!b.clock_) b.clock_ = system.clock();
  // Checked after the fallbacks, so a null from either fallback also ends here.
  if (!b.backend_ || !b.clock_) {
    return core::fail(core::Error::make(
        core::ErrorKind::Precondition,
        "a session needs a backend and a clock: set both with with_backend and with_clock, or build through the "
        "prelude's SessionBuilder::build"));
  }
  std::shared_ptr<ProxyTokenCache> cache;
  // Without a token source no cache is made and the transport gets a null one. `b.clock_` is
  // copied into the cache here before the next statement moves it; reversing the two would give
  // the cache a null clock.
  if (b.token_source_) cache = std::make_shared<ProxyTokenCache>(std::move(b.token_source_), b.clock_, b.port_);
  auto transport = std::make_shared<SessionTransport>(std::move(b.agent_token_), b.request_timeout_,
                                                      std::move(b.backend_), std::move(cache), std::move(b.clock_));
  // Each build makes a fresh identity cell: copies of this Session share it, sessions from
  // separate builds do not.
  return Session(std::move(b.endpoint_), std::move(transport), std::make_shared<UploadIdentityCell>(), b.port_,
                 b.egress_posture_);
}

}  // namespace tarnwick::app
