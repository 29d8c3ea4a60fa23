// The identity handshake of a verified tunnel: right after the WebSocket upgrade, a
// Noise_KK exchange proves that the far end holds the pinned VM key, knows the host's key
// and agrees on the protocol version, the route and the guest port; the host then sends the
// sealed confirmation and the connection belongs to the pump.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/tunnel_identity.hpp"
#include "edges/noise/kk.hpp"
#include "edges/tunnel/outcome.hpp"
#include "edges/tunnel/prologue.hpp"
#include "edges/ws/websocket.hpp"

namespace tarnwick::edges::tunnel {

// The sealed confirmation the host sends first: 21 bytes, 37 sealed.
inline constexpr std::string_view kReadyText = "tarnwick-tunnel-ready";

// Runs the host's side of the handshake on an upgraded socket: the connected tunnel with its
// transport and the daemon's end-marking announcement, or how the connection ended (Refused
// or Clean on a close before the daemon's reply, Failed otherwise). No step has a deadline.
// The identity's host seed is the local static key, its VM public key the pin; `statics`, when
// given, are those two made ready beforehand.
boost::asio::awaitable<Connection> identity_handshake(std::unique_ptr<ws::MessageSocket> socket,
                                                      core::TunnelIdentity identity,
                                                      std::uint16_t guest_port,
                                                      noise::EphemeralSource ephemerals = noise::system_ephemerals(),
                                                      std::shared_ptr<const noise::StaticKeys> statics = nullptr);

}  // namespace tarnwick::edges::tunnel
