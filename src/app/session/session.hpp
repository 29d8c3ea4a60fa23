// The client's handle on the guest daemon of one running VM, and its builder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/ports/clock.hpp"
#include "app/ports/daemon_backend.hpp"
#include "app/ports/proxy_tokens.hpp"
#include "app/ports/services.hpp"
#include "app/session/transport.hpp"
#include "core/async/mutex.hpp"
#include "core/error.hpp"
#include "core/per_process.hpp"
#include "core/service_model.hpp"

namespace tarnwick::app {

// The guest's default user, as an upload hands files to it.
struct UploadIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const UploadIdentity&, const UploadIdentity&) = default;
};

// A cell filled once, by one initialiser at a time: an initialiser holds `lock()` while it
// probes, looks at `get()` first (an earlier one may have filled it) and then `set`s. Each
// process has its own: a child of fork() starts from the parent's value when it can read it
// without waiting, and probes on its own.
class UploadIdentityCell {
 public:
  UploadIdentityCell();
  std::optional<UploadIdentity> get() const {
    Here& here = here_.get();
    std::lock_guard lock(here.mutex);
    return here.value;
  }
  // The first value stays; a later one is ignored.
  void set(UploadIdentity value) {
    Here& here = here_.get();
    std::lock_guard lock(here.mutex);
    if (!here.value) here.value = value;
  }
  boost::asio::awaitable<core::MutexGuard> lock() { return here_.get().init.lock(); }

 private:
  struct Here {
    std::mutex mutex;
    std::optional<UploadIdentity> value;
    core::AsyncMutex init;
  };
  mutable core::PerProcess<Here> here_;
};

// Cheap to copy: a copy has its own endpoint text, port and posture and shares the
// transport (token, timeout, backend, token cache), the upload identity and the clock.
class Session {
 public:
  Session(std::string endpoint, std::shared_ptr<SessionTransport> transport,
          std::shared_ptr<UploadIdentityCell> upload_identity, std::uint16_t port, std::uint8_t egress_posture)
      : endpoint_(std::move(endpoint)),
        transport_(std::move(transport)),
        upload_identity_(std::move(upload_identity)),
        port_(port),
        egress_posture_(egress_posture) {}

  // As the builder received it.
  const std::string& endpoint() const noexcept { return endpoint_; }
  // A resumed VM's endpoint: this copy shows it, and the shared backend (so every copy and
  // exec handle) sends there from now on.
  void set_endpoint(std::string endpoint) {
    transport_->backend()->retarget(endpoint);
    endpoint_ = std::move(endpoint);
  }
  // The daemon port proxy tokens are minted for.
  std::uint16_t port() const noexcept { return port_; }
  // Index into "open", "unsealed", "best-effort", "sealed".
  std::uint8_t egress_posture() const noexcept { return egress_posture_; }
  // A secret: for storing a private control record only.
  const std::string& agent_token() const noexcept { return transport_->agent_token(); }
  const std::shared_ptr<SessionTransport>& transport() const noexcept { return transport_; }
  const std::shared_ptr<UploadIdentityCell>& upload_identity() const noexcept { return upload_identity_; }
  const std::shared_ptr<ClockPort>& clock() const noexcept { return transport_->clock(); }
  // Tokens minted so far; nothing on a direct session.
  std::optional<std::uint64_t> proxy_mint_count() const noexcept { return transport_->proxy_mint_count(); }

 private:
  std::string endpoint_;
  std::shared_ptr<SessionTransport> transport_;
  std::shared_ptr<UploadIdentityCell> upload_identity_;
  std::uint16_t port_;
  std::uint8_t egress_posture_;
};

// A plain value: each setter takes the builder and answers it, replacing (and dropping) the
// value it had.
class SessionBuilder {
 public:
  static constexpr core::TimeSpan kDefaultRequestTimeout{60, 0};
  static constexpr std::uint8_t kDefaultEgressPosture = 1;  // "unsealed"

  SessionBuilder(std::string endpoint, std::string agent_token)
      : endpoint_(std::move(endpoint)), agent_token_(std::move(agent_token)) {}

  SessionBuilder with_request_timeout(core::TimeSpan timeout) &&;
  SessionBuilder with_port(std::uint16_t port) &&;
  SessionBuilder with_egress_posture(std::uint8_t posture) &&;
  // A proxied session mints through this source; without one the session is direct.
  SessionBuilder with_token_source(std::shared_ptr<ProxyTokenSource> source) &&;
  SessionBuilder with_backend(std::shared_ptr<DaemonBackend> backend) &&;
  SessionBuilder with_clock(std::shared_ptr<ClockPort> clock) &&;

  // A missing backend comes from `system.http_client(endpoint, request timeout)` (its
  // failure is answered unchanged), a missing clock from `system.clock()`; Precondition when
  // either is still missing. Touches no network and mints nothing.
  core::Result<Session> build(const SystemPort& system) &&;

 private:

  std::string endpoint_;
  std::string agent_token_;
  core::TimeSpan request_timeout_ = kDefaultRequestTimeout;
  std::shared_ptr<ProxyTokenSource> token_source_;
  std::shared_ptr<DaemonBackend> backend_;
  std::shared_ptr<ClockPort> clock_;
  std::uint16_t port_ = core::kDefaultAgentPort;
  std::uint8_t egress_posture_ = kDefaultEgressPosture;
};

}  // namespace tarnwick::app
