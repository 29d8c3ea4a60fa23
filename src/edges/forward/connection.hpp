// One accepted port-forward connection: HTTP/1.1 served through the relay, the exchange
// events gathered, and a switched exchange spliced.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/ports/clock.hpp"
#include "app/session/token_cache.hpp"
#include "edges/forward/exchange.hpp"
#include "edges/http/client.hpp"

namespace tarnwick::edges::forward {

// Reads the address the client reached (into `settings.local_address`: the Host check
// compares with it), serves requests one at a time until the client or an answer ends the
// connection, then splices a switched exchange. Never fails otherwise: every failure is in
// the outcome ("reading the local forward address failed: {}", "the local HTTP connection
// failed: {}", "the upgraded connection ended abnormally: {}"), all events received kept.
// A connection whose next request head does not start within 5 s after an answer, with
// nothing of it received, ends clean.
boost::asio::awaitable<ConnectionOutcome> serve_forward_connection(boost::asio::ip::tcp::socket socket,
                                                                   ForwardSettings settings,
                                                                   std::shared_ptr<app::ProxyTokenCache> token_cache,
                                                                   std::shared_ptr<http::Client> client,
                                                                   std::shared_ptr<const app::ClockPort> clock);

}  // namespace tarnwick::edges::forward
