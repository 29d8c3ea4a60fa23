#include "edges/forward/connection.hpp"

#include <fmt/format.h>

#include "edges/forward/http_server.hpp"
#include "edges/forward/relay.hpp"
#include "edges/forward/splice.hpp"
#include "edges/system/sockets.hpp"

namespace tarnwick::edges::forward {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {


void close(tcp::socket& socket) { end_for_all(socket); }

}  // namespace

asio::awaitable<ConnectionOutcome> serve_forward_connection(tcp::socket socket, ForwardSettings settings,
                                                            std::shared_ptr<app::ProxyTokenCache> token_cache,
                                                            std::shared_ptr<http::Client> client,
                                                            std::shared_ptr<const app::ClockPort> clock) {
  ConnectionOutcome out;
  error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) {
    close(socket);
    out.failure = core::Error::unexpected(fmt::format("reading the local forward address failed: {}", ec.message()));
    co_return out;
  }
  settings.local_address = local;
  // A relayed head and its body may leave in separate writes: with Nagle on, the body waits
  // for the client's delayed acknowledgement of the head, some 40 ms per keep-alive request.
  socket.set_option(tcp::no_delay(true), ec);

  auto context = std::make_shared<RelayContext>();
  context->settings = std::move(settings);
  context->token_cache = std::move(token_cache);
  context->client = std::move(client);
  context->events = std::make_shared<EventChannel>();
  context->upgrade_slot = std::make_shared<UpgradeSlot>();
  RequestHandler handler = [context](LocalRequest request) { return relay_request(std::move(request), context); };

  // The relay runs inside the server, on this task: its events are taken once the server ends.
  auto served = co_await serve_http(std::move(socket), std::move(handler), std::move(clock));
  out.events = context->events->drain();

  using End = ServedConnection::End;
  if (served.end == End::HeadTimeout || served.end == End::Failed) {
    bool quiet = served.end == End::HeadTimeout && context->responded && served.leftover.empty();
    if (!quiet) {
      close(served.socket);
      out.failure = core::Error::unexpected(fmt::format("the local HTTP connection failed: {}", served.failure));
      co_return out;
    }
  }
  auto guest = context->upgrade_slot->take();
  if (served.end != End::Switched || !guest) {
    close(served.socket);
    co_return out;
  }
  auto spliced = co_await splice(std::move(served.socket), std::move(served.leftover), std::move(guest));
  if (!spliced) out.failure = std::move(spliced.error());
  co_return out;
}

}  // namespace tarnwick::edges::forward
