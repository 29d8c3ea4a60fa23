// Test-only: one tunnel served on the shared runtime until stdin says stop.
//
//   tunnel_serve    (first line, JSON)
//     {"endpoint": "http://127.0.0.1:9000", "token": "t", "guest_port": 8080,
//      "identity": {"host_seed": "<base64>", "vm_public_key": "<base64>"},
//      "bind": "127.0.0.1:0", "max_connections": 2}
//   prints {"address": "127.0.0.1:PORT"} (or {"error": ..} when the start was refused), then
//   waits for a line {"stop": null | seconds} and prints the report:
//     {"served": .., "refused": .., "truncated": .., "unproven": .., "proxy_token_mints": ..,
//      "stopped": "..", "ended": [{"kind": .., "code": .., "peer": .., "detail": ..}]}
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "edges/clock/clock.hpp"
#include "edges/daemon/listen_address.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/serve/listener.hpp"
#include "serve_report_json.hpp"
#include "edges/tunnel/serve.hpp"
#include "tunnel_request.hpp"

namespace {

using namespace tarnwick;
using nlohmann::json;
namespace tunnel = edges::tunnel;
namespace serve = edges::serve;

json report_json(const serve::TunnelReport& r) {
  return {{"served", r.served},       {"refused", r.refused},
          {"truncated", r.truncated}, {"unproven", r.unproven},
          {"proxy_token_mints", r.proxy_token_mints}, {"stopped", r.stopped.text()},
          {"ended", tools::connection_ends_json(r.ended)}};
}

int fail(const std::string& text) {
  std::cout << json{{"error", text}}.dump() << std::endl;
  return 1;
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return fail("no request");
  auto in = json::parse(line);
  auto runtime = edges::shared_runtime();
  if (!runtime) return fail(runtime.error().text);

  auto target = std::make_shared<tunnel::TunnelTarget>();
  if (auto refused = tools::fill_tunnel_target(*target, in); !refused.is_null()) {
    return fail(refused["message"].get<std::string>());
  }
  std::optional<std::string> bind_text;
  if (in.contains("bind")) bind_text = in["bind"].get<std::string>();
  auto bind = edges::check_listen_address(bind_text);
  if (!bind) return fail(bind.error().message());
  std::optional<std::uint32_t> max;
  if (in.contains("max_connections")) max = in["max_connections"].get<std::uint32_t>();

  auto started = tunnel::start_tunnel((*runtime)->executor(), target, *bind, max);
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
  auto report = (*runtime)->block_on(tunnel::TunnelHandle::stop(handle, timeout, clock));
  if (!report) return fail(report.error().text);
  if (!*report) return fail(report->error().message());
  std::cout << report_json(**report).dump() << std::endl;
  return 0;
}
