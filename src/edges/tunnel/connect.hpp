// One tunnel connection up to the pump: the WebSocket upgrade to the daemon's "/v1/tcp" with
// its credentials and, on a verified tunnel, the identity handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/session/token_cache.hpp"
#include "edges/noise/kk.hpp"
#include "edges/tunnel/identity_handshake.hpp"
#include "edges/tunnel/outcome.hpp"
#include "edges/ws/websocket.hpp"

namespace tarnwick::edges::tunnel {

// What every connection of one tunnel needs; shared read-only by its connection tasks.
struct TunnelTarget {
  std::string endpoint;     // as the session holds it
  std::string agent_token;  // secret: sent as a bearer credential, never shown
  // The session's proxy-token cache; absent on a direct session.
  std::shared_ptr<app::ProxyTokenCache> token_cache;
  std::uint16_t guest_port = 0;
  std::optional<core::TunnelIdentity> identity;  // present when the tunnel verifies the VM
  // The TLS settings the tunnel's "wss" connections share; made per connection when absent.
  std::shared_ptr<ws::TlsContext> tls;
  // The identity's static keys made ready for every connection's handshake (see
  // noise::StaticKeys); made per connection when absent.
  std::shared_ptr<const noise::StaticKeys> statics;
};

// The endpoint proxy's credential for one connection: the minted "X-aws-proxy-auth" value and
// the port the session's tokens are scoped to.
struct ProxyCredential {
  std::string auth;  // secret
  std::uint16_t port = 0;
};

// The URL of the tunnel route: every trailing "/" of the endpoint removed, then each leading
// "https://", "http://", "wss://" and "ws://" (each as often as it repeats, in that order,
// case-sensitive); "ws" when the endpoint began "http://" or "ws://", else "wss"; then
// "/v1/tcp?port=" and the guest port, and "&identity=true" on a verified tunnel.
std::string tunnel_url(std::string_view endpoint, std::uint16_t guest_port, bool verified);

// The one "sec-websocket-protocol" value a proxied road offers.
std::string tunnel_subprotocols(std::string_view auth, std::uint16_t session_port);

// One tunnel connection: on a proxied session the credential for the cache's own port (reused
// while fresh, else minted and counted; its failures are returned unchanged as Failed), then
// the upgrade and, on a verified tunnel, the identity handshake.
boost::asio::awaitable<Connection> connect_tunnel(std::shared_ptr<const TunnelTarget> target,
                                                  noise::EphemeralSource ephemerals = noise::system_ephemerals());

// Upgrades a WebSocket to the tunnel route with the bearer credential and, when given, the
// proxy subprotocols; on a verified tunnel runs the identity handshake. Answers the connected
// tunnel or how the connection ended (Failed, Refused, Clean). Nothing here times out.
boost::asio::awaitable<Connection> upgrade_tunnel(std::shared_ptr<const TunnelTarget> target,
                                                  std::optional<ProxyCredential> credential,
                                                  noise::EphemeralSource ephemerals = noise::system_ephemerals());

}  // namespace tarnwick::edges::tunnel
