// One accepted local connection of a tunnel, from connect to close: bytes relayed both ways,
// sealed on a verified tunnel, ending with the outcome the serve loop reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "edges/tunnel/connect.hpp"
#include "edges/tunnel/outcome.hpp"

namespace tarnwick::edges::tunnel {

using tcp = boost::asio::ip::tcp;

// One local read fills at most this much: a verified frame's plaintext, or a plain frame.
inline constexpr std::size_t kVerifiedChunk = 0x8000;
inline constexpr std::size_t kPlainChunk = 0x10000;

// The whole life of one local connection: connect_tunnel, the relay, the end. Never throws an
// outcome away: every failure is one. On a verified target a Refused, Truncated or Failed end
// resets the local connection so its client sees the cut as a cut; every end reaches the client
// at once, also while a child of fork() holds a copy of the socket.
boost::asio::awaitable<ConnectionOutcome> serve_tunnel_connection(tcp::socket local,
                                                                 std::shared_ptr<const TunnelTarget> target);

// The relay and the end over a tunnel already connected; `verified` says the target carries
// an identity (then `tunnel.noise` is present).
boost::asio::awaitable<ConnectionOutcome> relay_tunnel(tcp::socket local, ConnectedTunnel tunnel, bool verified);

// Seals `plain` into `seal` on a verified tunnel; the sealed size, or 0 on a plain one.
// Failure: "encrypting a tunnel chunk failed: {}".
core::Result<std::size_t> seal_chunk(noise::Transport* noise, std::span<const std::uint8_t> plain,
                                     std::span<std::uint8_t> seal);

// The end-of-stream marker on a verified tunnel (skipped when it cannot be sealed), then a
// close frame without code; both results ignored. Completes: the close waits a bounded time
// for the peer's answer.
boost::asio::awaitable<void> close_tunnel(ws::MessageSocket* socket, noise::Transport* noise,
                                          std::span<std::uint8_t> seal);

}  // namespace tarnwick::edges::tunnel
