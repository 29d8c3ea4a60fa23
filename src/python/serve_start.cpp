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

core::Result<boost::asio::ip::tcp::endpoint> serve_bind(const std::optional<std::string>& bind) {
  return edges::check_listen_address(bind);
}

namespace {

// What a tunnel copies out of the live session: the endpoint, the agent token and the token
// cache. Nothing below needs the session itself.
std::shared_ptr<edges::tunnel::TunnelTarget> tunnel_target_of(app::Session session) {
  auto target = std::make_shared<edges::tunnel::TunnelTarget>();
  target->endpoint = session.endpoint();
  target->agent_token = session.agent_token();
  target->token_cache = session.transport()->token_cache();
  return target;
}

}  // namespace

boost::asio::awaitable<core::Result<std::shared_ptr<TunnelHandle>>> start_tunnel_locked(ServeCall call) {
  // The sandbox lock is held only while the target is copied out.
  auto copied = co_await app::with_live_session(std::move(call.holder), &tunnel_target_of);
  if (!copied) co_return core::fail(std::move(copied.error()));
  std::shared_ptr<edges::tunnel::TunnelTarget> target = std::move(*copied);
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
  // The sandbox lock is held only while the target is copied out.
  auto target = co_await app::with_live_session(std::move(call.holder), &edges::forward::forward_target_of);
  if (!target) co_return core::fail(std::move(target.error()));
  auto rt = edges::shared_runtime();
  if (!rt) co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, rt.error().text));
  const edges::forward::PortForwardOptions options{call.guest_port, call.bind, call.max_connections};
  co_return edges::forward::start_port_forward((*rt)->executor(), std::move(*target), options, std::move(hooks));
}

}  // namespace tarnwick::python
