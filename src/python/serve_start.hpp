// What `Session.tunnel` and `Session.port_forward` share between the Python call and the
// running loop: the call state, the argument conversions and the start on the shared runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/sandbox/held_session.hpp"
#include "core/tunnel_identity.hpp"
#include "edges/forward/serve.hpp"
#include "python/serving.hpp"

namespace tarnwick::python {

// One start's state: the session copy and the call's own arguments.
struct ServeCall {
  app::SessionHolder holder;
  std::uint16_t guest_port = 0;
  boost::asio::ip::tcp::endpoint bind;
  std::optional<core::TunnelIdentity> identity;  // tunnels only
  std::optional<std::uint32_t> max_connections;
};

ServeCall new_tunnel_call(app::SessionHolder holder, std::uint16_t guest_port, boost::asio::ip::tcp::endpoint bind,
                          std::optional<core::TunnelIdentity> identity, std::optional<std::uint32_t> max_connections);
ServeCall new_port_forward_call(app::SessionHolder holder, std::uint16_t guest_port,
                                boost::asio::ip::tcp::endpoint bind, std::optional<std::uint32_t> max_connections);

// The listen address `bind` names (loopback on a port the OS picks when none), or its
// refusal; checked before the session is touched.
core::Result<boost::asio::ip::tcp::endpoint> serve_bind(const std::optional<std::string>& bind);

// The session lock only while the endpoint, agent token and token cache are copied; then the
// bind, the address read and the detached loop, all on the shared runtime.
boost::asio::awaitable<core::Result<std::shared_ptr<TunnelHandle>>> start_tunnel_locked(ServeCall call);

// The same for a port forward, which copies the endpoint and the token cache but not the agent
// token. `hooks` stay empty outside tests.
boost::asio::awaitable<core::Result<std::shared_ptr<PortForwardHandle>>> start_port_forward_locked(
    ServeCall call, edges::forward::ForwardHooks hooks = {});

}  // namespace tarnwick::python
