// The port forward's serve loop: its HTTP client built first, each accepted connection served
// as HTTP/1.1 and relayed to the guest port, the exchanges folded into a PortForwardReport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/ports/clock.hpp"
#include "app/session/token_cache.hpp"
#include "core/error.hpp"
#include "edges/forward/exchange.hpp"
#include "edges/http/client.hpp"
#include "edges/serve/report.hpp"
#include "edges/serve/serve_loop.hpp"

namespace tarnwick::app {
class Session;
}

namespace tarnwick::edges::forward {

// How long a forward started from a session waits for the guest's response head, and for
// each piece of its body.
inline constexpr std::chrono::milliseconds kResponseTimeout{std::chrono::seconds(300)};

// What a forward copies out of its session when it starts: the endpoint text and the
// proxy-token cache (none on a direct session). The agent token is not taken: the forward
// sends only the endpoint proxy's headers.
struct ForwardTarget {
  std::string endpoint;
  std::shared_ptr<app::ProxyTokenCache> token_cache;
};
ForwardTarget forward_target_of(const app::Session& session);

// The arguments of `Session.port_forward` once converted.
struct PortForwardOptions {
  std::uint16_t guest_port = 0;
  tcp::endpoint bind;  // check_listen_address's answer
  std::optional<std::uint32_t> max_connections;
};

// Builds the forward's HTTP client; its error text follows "could not build the forwarder's
// HTTP client: ".
using ClientFactory = std::function<core::Result<std::shared_ptr<http::Client>>()>;
// The library's client: default settings, redirects never followed.
core::Result<std::shared_ptr<http::Client>> build_forward_client();

// What tests replace; every member left empty takes the production default.
struct ForwardHooks {
  ClientFactory client_factory;                 // build_forward_client
  std::shared_ptr<const app::ClockPort> clock;  // the runtime's clock: the 5 s head and body limits
  std::optional<std::chrono::milliseconds> response_timeout;  // kResponseTimeout
};

using PortForwardHandle = serve::ServeHandle<serve::PortForwardReport>;

// Binds the listener at `options.bind` (refusals as bind_local_listener's), reads its address
// back and spawns the forward's loop detached on `executor`; answers the handle at once. The
// loop builds its HTTP client before serving: when that fails it closes the listener, serves
// nothing and records Unexpected "could not build the forwarder's HTTP client: {}", which
// `PortForwardHandle::stop` answers. Nothing is sent anywhere while starting.
core::Result<std::shared_ptr<PortForwardHandle>> start_port_forward(boost::asio::any_io_executor executor,
                                                                   ForwardTarget target,
                                                                   const PortForwardOptions& options,
                                                                   ForwardHooks hooks = {});

// The counters and list a forward's loop keeps.
struct ForwardTally {
  std::uint32_t refused = 0;
  std::uint32_t upgrades = 0;
  std::vector<serve::ConnectionEnd> ended;
};

// Folds one finished connection: each Refused event counts and is listed with its status and
// detail, each upgraded Relayed counts, and a failure is listed last as Failed.
void reap_connection(ForwardTally& tally, ConnectionOutcome outcome, const tcp::endpoint& peer);

}  // namespace tarnwick::edges::forward
