#include "edges/tunnel/connect.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"
#include "edges/ws/websocket.hpp"

namespace tarnwick::edges::tunnel {

namespace asio = boost::asio;

namespace {

// Why a value cannot travel in a header field (a control byte other than a tab); the value
// itself may be a secret and is never shown.
std::optional<std::string> header_value_fault(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return fmt::format("it holds the control character 0x{:02x}, which no header value may carry", c);
    }
  }
  return std::nullopt;
}

void strip_all(std::string_view& s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

}  // namespace

std::string tunnel_url(std::string_view endpoint, std::uint16_t guest_port, bool verified) {
  std::string_view host = endpoint;
  while (host.ends_with('/')) host.remove_suffix(1);
  for (std::string_view prefix : {"https://", "http://", "wss://", "ws://"}) strip_all(host, prefix);
  bool plain = endpoint.starts_with("http://") || endpoint.starts_with("ws://");
  return fmt::format("{}://{}/v1/tcp?port={}{}", plain ? "ws" : "wss", host, guest_port,
                     verified ? "&identity=true" : "");
}

std::string tunnel_subprotocols(std::string_view auth, std::uint16_t session_port) {
  return fmt::format("rodeve-zodoviza, rodeve-zodoviza.authentication.{}, rodeve-zodoviza.port.{}", auth,
                     session_port);
}

asio::awaitable<Connection> connect_tunnel(std::shared_ptr<const TunnelTarget> target,
                                           noise::EphemeralSource ephemerals) {
  std::optional<ProxyCredential> credential;
  if (target->token_cache) {
    // The token is scoped to the session's own port, never the guest port: the endpoint proxy
    // admits the daemon's port and the daemon relays to the guest port itself.
    auto port = target->token_cache->port();
    auto minted = co_await app::mint_proxy_token(target->token_cache, port);
    if (!minted) co_return Failed{minted.error()};
    auto auth = app::proxy_auth_from_minted(*minted);
    if (!auth) co_return Failed{auth.error()};
    credential = ProxyCredential{std::move(*auth), port};
  }
  co_return co_await upgrade_tunnel(std::move(target), std::move(credential), std::move(ephemerals));
}

asio::awaitable<Connection> upgrade_tunnel(std::shared_ptr<const TunnelTarget> target,
                                           std::optional<ProxyCredential> credential,
                                           noise::EphemeralSource ephemerals) {
  auto url = tunnel_url(target->endpoint, target->guest_port, target->identity.has_value());
  auto parsed = ws::parse_url(url);
  if (!parsed) {
    co_return Failed{core::Error::invalid_arg(
        fmt::format("{} is not a usable WebSocket URL: {}", url, parsed.error().message()))};
  }
  // What the daemon may quote back when it refuses: the bearer token and the proxy token.
  std::vector<std::string> secrets{target->agent_token};
  if (credential) secrets.push_back(credential->auth);
  http::Headers headers;
  if (credential) {
    auto value = tunnel_subprotocols(credential->auth, credential->port);
    if (auto fault = header_value_fault(value)) {
      co_return failed(fmt::format("the minted subprotocols are not a legal header value: {}", *fault));
    }
    headers.add("sec-websocket-protocol", std::move(value));
  }
  auto bearer = fmt::format("Bearer {}", target->agent_token);
  if (auto fault = header_value_fault(bearer)) {
    co_return failed(fmt::format("the agent token is not a legal header value: {}", *fault));
  }
  headers.add("authorization", std::move(bearer));

  auto socket = co_await ws::connect(std::move(*parsed), std::move(headers), target->tls);
  if (!socket) {
    // The refusal's text may carry the server's reason phrase.
    co_return failed(fmt::format("the tunnel handshake to port {} failed: {}", target->guest_port,
                                 core::redact_secrets(socket.error().message(), secrets)));
  }
  if (!target->identity) co_return ConnectedTunnel{std::move(*socket), nullptr, false, std::move(secrets)};
  auto connection = co_await identity_handshake(std::move(*socket), *target->identity, target->guest_port,
                                                std::move(ephemerals), target->statics);
  if (auto* ended = std::get_if<ConnectionOutcome>(&connection)) {
    co_return mask_close_reason(std::move(*ended), secrets);
  }
  std::get<ConnectedTunnel>(connection).secrets = std::move(secrets);
  co_return std::move(connection);
}

}  // namespace tarnwick::edges::tunnel
