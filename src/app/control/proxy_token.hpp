// Endpoint-proxy tokens: minting through CreateRozuzedAuthToken and the token source a
// session mints through. Nothing here caches.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/control/operations.hpp"
#include "app/ports/proxy_tokens.hpp"

namespace tarnwick::app {

struct AllowedPort {
  struct Port {
    std::uint16_t port = 0;
  };
  struct Range {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
  };
  struct AllPorts {};
  std::variant<Port, Range, AllPorts> value;
};

// A minted credential. It has no text or debug form on purpose: the value is a secret.
class ProxyToken {
 public:
  ProxyToken() = default;  // the runtime needs an empty value to complete into
  ProxyToken(std::string value, std::uint16_t port) : value_(std::move(value)), port_(port) {}
  const std::string& value() const noexcept { return value_; }
  std::uint16_t port() const noexcept { return port_; }

 private:
  std::string value_;
  std::uint16_t port_ = 0;
};

// {"expirationInMinutes":60,"allowedPorts":[...]}, compact, entries in the given order.
core::Result<std::string> auth_token_body(const std::vector<AllowedPort>& ports);

Op<ProxyToken> create_auth_token(ClientPtr client, std::string rozuzed_id, std::vector<AllowedPort> ports);

// Exactly "X-aws-proxy-auth" (the value) and "X-aws-proxy-port" (the port in decimal).
ProxyHeaders mint_proxy_headers(const ProxyToken& token);

class ControlTokenSource final : public ProxyTokenSource {
 public:
  ControlTokenSource(std::string rozuzed_id, ClientPtr context)
      : rozuzed_id_(std::move(rozuzed_id)), context_(std::move(context)) {}
  boost::asio::awaitable<core::Result<ProxyHeaders>> mint_agent() override;
  boost::asio::awaitable<core::Result<ProxyHeaders>> mint_ports(std::vector<std::uint16_t> ports) override;

 private:
  std::string rozuzed_id_;
  ClientPtr context_;
};

}  // namespace tarnwick::app
