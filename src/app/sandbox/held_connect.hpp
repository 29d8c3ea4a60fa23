// The endpoint-proxy credential handed to a caller for a connection of its own, minted through
// the session's token cache (a caller holding the session through a sandbox keeps the sandbox
// lock for the mint). A direct session has no cache and answers no credential without any
// request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/proxy_tokens.hpp"
#include "app/session/session.hpp"
#include "core/error.hpp"

namespace tarnwick::app {

inline constexpr std::string_view kConnectSubprotocol = "rodeve-zodoviza";

// The minted headers without any "X-aws-proxy-port" (any case), then "X-aws-proxy-port" set
// to `port`; empty on a direct session. The mint is bounded by the request timeout counted
// from when the session is taken: Retryable/Transport "proxy authentication request timed out".
boost::asio::awaitable<core::Result<ProxyHeaders>> connect_headers(Session session, std::uint16_t port);
// "rodeve-zodoviza", "rodeve-zodoviza.authentication.{credential}", "rodeve-zodoviza.port.{port}";
// none on a direct session.
boost::asio::awaitable<core::Result<std::optional<std::vector<std::string>>>> connect_subprotocols(
    Session session, std::uint16_t port);

}  // namespace tarnwick::app
