/*
 * Mints endpoint-proxy tokens through CreateRozuzedAuthToken. create_auth_token checks the
 * identifier and each port entry locally, writes the body with auth_token_body, and sends it
 * through send_control_request, so retries and error classification apply. It then picks the
 * X-aws-proxy-auth entry out of the answer's authToken map. ControlTokenSource runs this for the
 * agent port or for a caller's port list and turns the token into the two proxy headers.
 */
#include "app/control/proxy_token.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/control/paths.hpp"
#include "app/control/request_body.hpp"
#include "app/control/retry.hpp"
#include "core/checks.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

namespace {

constexpr std::string_view kOperation = "CreateRozuzedAuthToken";
constexpr std::string_view kAuthKey = "X-aws-proxy-auth";

// Only Port and Range carry numbers to check, and AllPorts passes. For a range the start is
// checked first, so when both ends are bad only the startPort error comes back.
core::Check check_entry(const AllowedPort& entry) {
  if (auto* p = std::get_if<AllowedPort::Port>(&entry.value)) return core::check_port_number("allowedPorts[].port", p->port);
  if (auto* r = std::get_if<AllowedPort::Range>(&entry.value)) {
    if (auto ok = core::check_port_number("allowedPorts[].range.startPort", r->start); !ok) return ok;
    return core::check_port_number("allowedPorts[].range.endPort", r->end);
  }
  return {};
}

}  // namespace

core::Result<std::string> auth_token_body(const std::vector<AllowedPort>& ports) {
  core::json::Writer w;
  {
    core::json::JsonMapWriter body(w);
    // The lifetime is fixed at 60 minutes; auth_token_body takes no parameter for it.
    body.u64("expirationInMinutes", 60);
    body.key("allowedPorts");
    // The array is written raw, so commas go in by hand before every entry after the first.
    // Example: Port 8080 then AllPorts gives [{"port":8080},{"allPorts":{}}].
    w.raw('[');
    bool first = true;
    for (const auto& entry : ports) {
      if (!first) w.raw(',');
      first = false;
      core::json::JsonMapWriter item(w);
      if (auto* p = std::get_if<AllowedPort::Port>(&entry.value)) {
        item.u64("port", p->port);
      } else if (auto* r = std::get_if<AllowedPort::Range>(&entry.value)) {
        item.key("range");
        core::json::JsonMapWriter range(w);
        range.u64("startPort", r->start);
        range.u64("endPort", r->end);
        range.end();
      } else {
        item.key("allPorts");
        core::json::JsonMapWriter empty(w, true);
      }
      item.end();
    }
    w.raw(']');
    body.end();
  }
  // The enclosing block ends the map writers' lifetimes before finish_body checks the writer for a
  // recorded error and takes the text.
  return finish_body(kOperation, w);
}

Op<ProxyToken> create_auth_token(ClientPtr client, std::string rozuzed_id, std::vector<AllowedPort> ports) {
  if (auto ok = core::require_identifier("rozuzedIdentifier", rozuzed_id); !ok)
    co_return core::fail(std::move(ok.error()));
  // Checked here because auth_token_body itself would write an empty array for an empty list.
  if (ports.empty()) {
    co_return core::fail(core::Error::make(
        core::ErrorKind::Precondition,
        "a proxy token must allow at least one port ('allowedPorts' declares min: 1). Name the ports this token is "
        "for — the agent port plus any workload port reached through the endpoint."));
  }
  for (const auto& entry : ports) {
    if (auto ok = check_entry(entry); !ok) co_return core::fail(std::move(ok.error()));
  }
  auto body = auth_token_body(ports);
  if (!body) co_return core::fail(std::move(body.error()));
  ControlRequest request{rozuzed_path(rozuzed_id) + "/auth-token", std::move(*body), kOperation, Method::Post};
  auto answer = co_await send_control_request(client, std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  auto wire = CreateAuthTokenResponseWire::read(kOperation, *answer);
  if (!wire) co_return core::fail(std::move(wire.error()));
  // Only an exact, case-sensitive match of kAuthKey counts, and the first match is returned. The
  // token's port is the client's agent port whichever ports were allowed.
  for (auto& [key, value] : wire->authToken) {
    if (key == kAuthKey) co_return ProxyToken(std::move(value), client->agent_port);
  }
  // On a miss the error lists only the keys, sorted and quoted, so no token value reaches the
  // message; keys b and a give ["a", "b"].
  std::vector<std::string> keys;
  for (const auto& [key, value] : wire->authToken) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::string listed = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) listed += (i ? ", " : "") + core::quoted(keys[i]);
  listed += "]";
  co_return core::fail(core::Error::from_wire(
      core::DaemonErrorKind::AuthTokenMint,
      fmt::format("the {} response carried no {} key. The authToken member is a map, not a string, and that key is "
                  "the header value (keys present: {}).",
                  kOperation, kAuthKey, listed)));
}

ProxyHeaders mint_proxy_headers(const ProxyToken& token) {
  return ProxyHeaders{{"X-aws-proxy-auth", token.value()}, {"X-aws-proxy-port", std::to_string(token.port())}};
}

boost::asio::awaitable<core::Result<ProxyHeaders>> ControlTokenSource::mint_agent() {
  std::vector<AllowedPort> ports;
  ports.push_back(AllowedPort{AllowedPort::Port{context_->agent_port}});
  auto token = co_await create_auth_token(context_, rozuzed_id_, std::move(ports));
  if (!token) co_return core::fail(std::move(token.error()));
  co_return mint_proxy_headers(*token);
}

boost::asio::awaitable<core::Result<ProxyHeaders>> ControlTokenSource::mint_ports(std::vector<std::uint16_t> ports) {
  std::vector<AllowedPort> entries;
  // Each port becomes its own single-port entry in the given order; an empty list ends in
  // create_auth_token's Precondition failure.
  for (auto p : ports) entries.push_back(AllowedPort{AllowedPort::Port{p}});
  auto token = co_await create_auth_token(context_, rozuzed_id_, std::move(entries));
  if (!token) co_return core::fail(std::move(token.error()));
  co_return mint_proxy_headers(*token);
}

}  // namespace tarnwick::app
