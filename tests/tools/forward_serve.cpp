// Test-only: one port forward served on the shared runtime until stdin says stop.
//
//   forward_serve    (first line, JSON)
//     {"endpoint": "http://127.0.0.1:9000", "guest_port": 8080, "bind": "127.0.0.1:0",
//      "max_connections": 2, "response_timeout": 300.0,
//      "proxied": {"rozuzed_id": .., "region": .., "port": 9000},
//      "client_fails": "why"}
//   "proxied" builds a session whose token cache mints through the control plane the
//   environment reaches (without it the forward is a direct session's); "client_fails" makes
//   the forward's HTTP client fail to build with that reason. Prints {"address": "HOST:PORT"}
//   (or {"error": ..} when the start was refused), then waits for a line
//   {"stop": null | seconds} and prints the report:
//     {"served": .., "refused": .., "upgrades": .., "proxy_token_mints": .., "stopped": "..",
//      "ended": [{"kind": .., "code": .., "peer": .., "detail": ..}]}
//   or {"error": .., "kind": ..} when the forward recorded an error. A closed stdin drops the
//   handle, which cuts every connection.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/control/proxy_token.hpp"
#include "app/session/session.hpp"
#include "edges/clock/clock.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/daemon/build_default.hpp"
#include "edges/daemon/listen_address.hpp"
#include "edges/forward/serve.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/serve/listener.hpp"
#include "serve_report_json.hpp"

namespace {

using namespace tarnwick;
using nlohmann::json;
namespace forward = edges::forward;
namespace serve = edges::serve;

json report_json(const serve::PortForwardReport& r) {
  return {{"served", r.served},
          {"refused", r.refused},
          {"upgrades", r.upgrades},
          {"proxy_token_mints", r.proxy_token_mints},
          {"stopped", r.stopped.text()},
          {"ended", tools::connection_ends_json(r.ended)}};
}

int fail(const std::string& text) {
  std::cout << json{{"error", text}}.dump() << std::endl;
  return 1;
}

// A session whose token cache mints through the control plane of the environment.
boost::asio::awaitable<core::Result<std::shared_ptr<app::Session>>> proxied_session(std::string endpoint, json p) {
  const std::uint16_t port = p.value("port", std::uint16_t{9000});
  auto region = core::Region::unlisted(p.value("region", std::string("us-east-1")));
  auto context = co_await edges::build_control_context(region);
  if (!context) co_return core::fail(context.error());
  auto client = std::make_shared<app::ControlPlaneClient>(**context);
  client->agent_port = port;
  auto source = std::make_shared<app::ControlTokenSource>(p.at("rozuzed_id").get<std::string>(), client);
  auto built = edges::build_default(
      app::SessionBuilder(std::move(endpoint), "agent-token").with_port(port).with_token_source(std::move(source)));
  if (!built) co_return core::fail(built.error());
  co_return std::make_shared<app::Session>(std::move(*built));
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return fail("no request");
  auto in = json::parse(line);
  auto runtime = edges::shared_runtime();
  if (!runtime) return fail(runtime.error().text);

  forward::ForwardTarget target{in.at("endpoint").get<std::string>(), nullptr};
  std::shared_ptr<app::Session> session;
  if (in.contains("proxied")) {
    auto built = (*runtime)->block_on(proxied_session(target.endpoint, in["proxied"]));
    if (!built) return fail(built.error().text);
    if (!*built) return fail(built->error().message());
    session = std::move(**built);
    target = forward::forward_target_of(*session);
  }
  std::optional<std::string> bind_text;
  if (in.contains("bind")) bind_text = in["bind"].get<std::string>();
  auto bind = edges::check_listen_address(bind_text);
  if (!bind) return fail(bind.error().message());
  forward::PortForwardOptions options;
  options.guest_port = in.at("guest_port").get<std::uint16_t>();
  options.bind = *bind;
  if (in.contains("max_connections")) options.max_connections = in["max_connections"].get<std::uint32_t>();
  forward::ForwardHooks hooks;
  if (in.contains("response_timeout")) {
    hooks.response_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(in["response_timeout"].get<double>() * 1000));
  }
  if (in.contains("client_fails")) {
    auto why = in["client_fails"].get<std::string>();
    hooks.client_factory = [why]() -> core::Result<std::shared_ptr<edges::http::Client>> {
      return core::fail(core::Error::make(core::ErrorKind::Unexpected, why));
    };
  }

  auto started = forward::start_port_forward((*runtime)->executor(), std::move(target), options, std::move(hooks));
  if (!started) return fail(started.error().message());
  auto handle = *started;
  std::cout << json{{"address", serve::socket_address_text(handle->local_address())}}.dump() << std::endl;

  if (!std::getline(std::cin, line)) return 0;  // stdin closed: dropping the handle cuts everything
  auto order = json::parse(line);
  std::optional<core::TimeSpan> timeout;
  if (order.contains("stop") && order["stop"].is_number()) {
    timeout = core::TimeSpan::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(order["stop"].get<double>())));
  }
  auto clock = std::make_shared<edges::RuntimeClock>();
  auto report = (*runtime)->block_on(forward::PortForwardHandle::stop(handle, timeout, clock));
  if (!report) return fail(report.error().text);
  if (!*report) {
    std::cout << json{{"error", report->error().message()}, {"kind", std::string(core::name(report->error().kind()))}}.dump()
              << std::endl;
    return 0;
  }
  std::cout << report_json(**report).dump() << std::endl;
  return 0;
}
