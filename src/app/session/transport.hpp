// The part of a session through which daemon requests are sent, shared by counted reference
// among the session, its copies and what it starts (exec handles, streams, keepalives).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ports/clock.hpp"
#include "app/ports/daemon_backend.hpp"
#include "app/session/token_cache.hpp"

namespace tarnwick::app {

// Never changes after build; read from any thread without a lock.
class SessionTransport {
 public:
  SessionTransport(std::string agent_token, core::TimeSpan request_timeout, std::shared_ptr<DaemonBackend> backend,
                   std::shared_ptr<ProxyTokenCache> token_cache, std::shared_ptr<ClockPort> clock)
      : agent_token_(std::move(agent_token)),
        request_timeout_(request_timeout),
        backend_(std::move(backend)),
        token_cache_(std::move(token_cache)),
        clock_(std::move(clock)) {}
  SessionTransport(const SessionTransport&) = delete;
  SessionTransport& operator=(const SessionTransport&) = delete;

  // The bearer credential: a secret, never shown in a message or debug form.
  const std::string& agent_token() const noexcept { return agent_token_; }
  // The bound of a request that names none.
  core::TimeSpan request_timeout() const noexcept { return request_timeout_; }
  const std::shared_ptr<DaemonBackend>& backend() const noexcept { return backend_; }
  // Present exactly on a proxied session.
  const std::shared_ptr<ProxyTokenCache>& token_cache() const noexcept { return token_cache_; }
  // The session's clock: every deadline and sleep of a daemon call goes through it.
  const std::shared_ptr<ClockPort>& clock() const noexcept { return clock_; }
  // The cache's mint count; nothing on a direct session.
  std::optional<std::uint64_t> proxy_mint_count() const noexcept {
    if (!token_cache_) return std::nullopt;
    return token_cache_->mint_count();
  }

 private:
  const std::string agent_token_;
  const core::TimeSpan request_timeout_;
  const std::shared_ptr<DaemonBackend> backend_;
  const std::shared_ptr<ProxyTokenCache> token_cache_;
  const std::shared_ptr<ClockPort> clock_;
};

}  // namespace tarnwick::app
