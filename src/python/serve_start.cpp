#include "python/serve_start.hpp"

#include <string>
#include <utility>

#include "edges/daemon/listen_address.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/tunnel/serve.hpp"
#include "python/exceptions.hpp"
#include "python/tunnel_identity.hpp"

namespace tarnwick::python {

ServeCall new_tunnel_call(app::SessionHolder holder, std::uint16_t guest_port, boost::asio::ip::tcp::endpoint bind,
                          std::optional<core::TunnelIdentity> identity, std::optional<std::uint32_t> max_connections) {
  return ServeCall{std::move(holder), guest_port, bind, std::move(identity), max_connections};
}

ServeCall new_port_forward_call(app::SessionHolder holder, std::uint16_t guest_port,
                                boost::asio::ip::tcp::endpoint bind, std::optional<std::uint32_t> max_connections) {
  return ServeCall{std::move(holder), guest_port, bind, std::nullopt, max_connections};
}

std::optional<ServeCall> convert_serve_call(const app::SessionHolder& holder, const Slots& slots, bool with_identity) {
  std::uint16_t guest_port = 0;
  std::optional<std::string> bind_text;
  std::optional<core::TunnelIdentity> identity;
  std::optional<std::uint32_t> max_connections;
  std::size_t next = 2;
  if (!extract_port(slots[0], "guest_port", guest_port) || !extract_opt_str(slots[1], "bind", bind_text)) {
    return std::nullopt;
  }
  if (with_identity) {
    PyObject* given = slots[next++];
    if (given && given != Py_None) {
      PyObject* obj = nullptr;
      if (!extract_instance(given, "verify_identity", class_type<TunnelIdentityClass>(), obj)) return std::nullopt;
      identity = value_of<TunnelIdentityClass>(obj);
    }
  }
  if (!extract_opt_u32(slots[next], "max_connections", max_connections)) return std::nullopt;
  auto bind = edges::check_listen_address(bind_text);
  if (!bind) {
    raise_error(bind.error());
    return std::nullopt;
  }
  if (with_identity) return new_tunnel_call(holder, guest_port, *bind, std::move(identity), max_connections);
  return new_port_forward_call(holder, guest_port, *bind, max_connections);
}

boost::asio::awaitable<core::Result<std::shared_ptr<TunnelHandle>>> start_tunnel_locked(ServeCall call) {
  auto target = std::make_shared<edges::tunnel::TunnelTarget>();
  {
    auto live = co_await app::acquire_live_session(std::move(call.holder));
    if (!live) co_return core::fail(std::move(live.error()));
    target->endpoint = live->session.endpoint();
    target->agent_token = live->session.agent_token();
    target->token_cache = live->session.transport()->token_cache();
  }  // the sandbox lock goes here: nothing below needs it
  target->guest_port = call.guest_port;
  target->identity = std::move(call.identity);
  // One TLS setup for all of the tunnel's connections; without it each makes its own, and a
  // failure to make one shows per connection.
  if (auto tls = edges::ws::make_tls_context()) target->tls = std::move(*tls);
  auto rt = edges::shared_runtime();
  if (!rt) co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, rt.error().text));
  co_return edges::tunnel::start_tunnel((*rt)->executor(), std::move(target), call.bind, call.max_connections);
}

boost::asio::awaitable<core::Result<std::shared_ptr<PortForwardHandle>>> start_port_forward_locked(
    ServeCall call, edges::forward::ForwardHooks hooks) {
  edges::forward::ForwardTarget target;
  {
    auto live = co_await app::acquire_live_session(std::move(call.holder));
    if (!live) co_return core::fail(std::move(live.error()));
    target = edges::forward::forward_target_of(live->session);
  }  // the sandbox lock goes here: nothing below needs it
  auto rt = edges::shared_runtime();
  if (!rt) co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, rt.error().text));
  const edges::forward::PortForwardOptions options{call.guest_port, call.bind, call.max_connections};
  co_return edges::forward::start_port_forward((*rt)->executor(), std::move(target), options, std::move(hooks));
}

}  // namespace tarnwick::python
