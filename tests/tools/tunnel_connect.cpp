// Test-only: one tunnel connection on the shared runtime, from JSON on stdin, its outcome as
// one JSON line.
//
//   echo '{"endpoint": "http://127.0.0.1:9000", "token": "t", "guest_port": 8080,
//          "identity": {"host_seed": "<base64>", "vm_public_key": "<base64>"},
//          "proxy": {"auth": "...", "port": 9000},
//          "send": ["<hex>", ...], "expect": 2, "close": {"code": 1000, "reason": ""}}' | tunnel_connect
//
// "identity" and "proxy" are optional (a direct, unverified tunnel without them); "proxy"
// stands for a credential the session's token cache would have minted, while "proxied":
// {"rozuzed_id": .., "region": .., "port": 9000} builds a session whose cache mints through
// the control plane the environment reaches (its "proxy_mint_count" is reported). Once
// connected, every "send" payload goes out as one binary frame (sealed on a verified tunnel;
// "" is the end marker there), then "expect" frames are read (opened on a verified tunnel),
// then "close" sends a close frame ("empty" for one without a code). Output:
// {"outcome": "connected", "daemon_marks_end": .., "received": [{"kind": .., "hex": ..}],
//  "ended": null | {"type": "closed", "code": .., "reason": ..} | {"type": "ended"} | {"type": "error", ...}}
// or {"outcome": "failed", "kind": .., "message": ..}, {"outcome": "refused", "code": .., "detail": ..},
// {"outcome": "clean"}.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/control/proxy_token.hpp"
#include "app/session/session.hpp"
#include "core/text.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/daemon/build_default.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/tunnel/connect.hpp"
#include "hex_input.hpp"
#include "tool_support.hpp"
#include "tunnel_request.hpp"

namespace {

using namespace tarnwick;
using nlohmann::json;
namespace asio = boost::asio;
namespace tunnel = edges::tunnel;
namespace noise = edges::noise;
namespace ws = edges::ws;
using Vec = std::vector<std::uint8_t>;

using tools::unhex;

std::string hex(std::span<const std::uint8_t> bytes) { return core::hex_lower(bytes); }

json outcome_json(const tunnel::ConnectionOutcome& o) {
  if (const auto* f = std::get_if<tunnel::Failed>(&o)) {
    return {{"outcome", "failed"}, {"kind", std::string(core::name(f->error.kind()))}, {"message", f->error.message()}};
  }
  if (const auto* r = std::get_if<tunnel::Refused>(&o)) return {{"outcome", "refused"}, {"code", r->code}, {"detail", r->detail}};
  if (std::holds_alternative<tunnel::Clean>(o)) return {{"outcome", "clean"}};
  return {{"outcome", "other"}};
}

// Reads one whole frame in pieces; the event that ended reading instead, as JSON.
asio::awaitable<json> read_frame(ws::MessageSocket& socket, Vec& frame, ws::MessageKind& kind) {
  frame.clear();
  Vec piece(4096);
  for (;;) {
    auto ev = co_await socket.read_some(piece);
    if (!ev) co_return json{{"type", "error"}, {"message", ev.error().message()}};
    if (ev->type == ws::ReadEvent::Type::Ended) co_return json{{"type", "ended"}};
    if (ev->type == ws::ReadEvent::Type::Closed) {
      if (!ev->close) co_return json{{"type", "closed"}, {"code", nullptr}, {"reason", nullptr}};
      co_return json{{"type", "closed"}, {"code", ev->close->code}, {"reason", ev->close->reason}};
    }
    frame.insert(frame.end(), piece.begin(), piece.begin() + static_cast<long>(ev->size));
    kind = ev->kind;
    if (ev->message_done) co_return json(nullptr);
  }
}

asio::awaitable<json> run(json in) {
  auto target = std::make_shared<tunnel::TunnelTarget>();
  if (auto refused = tools::fill_tunnel_target(*target, in); !refused.is_null()) co_return refused;
  std::optional<app::Session> session;
  if (in.contains("proxied")) {
    const json& p = in["proxied"];
    const std::uint16_t port = p.value("port", std::uint16_t{9000});
    auto region = core::Region::unlisted(p.value("region", std::string("us-east-1")));
    auto context = co_await edges::build_control_context(region);
    if (!context) co_return tools::error_json(context.error());
    auto client = std::make_shared<app::ControlPlaneClient>(**context);
    client->agent_port = port;
    auto source = std::make_shared<app::ControlTokenSource>(p.at("rozuzed_id").get<std::string>(), client);
    auto built = edges::build_default(
        app::SessionBuilder(target->endpoint, target->agent_token).with_port(port).with_token_source(std::move(source)));
    if (!built) co_return tools::error_json(built.error());
    session.emplace(std::move(*built));
    target->token_cache = session->transport()->token_cache();
  }
  std::optional<tunnel::ProxyCredential> credential;
  if (in.contains("proxy")) {
    credential = tunnel::ProxyCredential{in["proxy"]["auth"].get<std::string>(), in["proxy"].value("port", std::uint16_t{9000})};
  }
  auto mints = [&session]() -> json {
    if (!session || !session->proxy_mint_count()) return nullptr;
    return *session->proxy_mint_count();
  };
  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  tunnel::Connection connection = tunnel::Clean{};
  if (credential) {
    connection = co_await tunnel::upgrade_tunnel(target, credential);
  } else {
    connection = co_await tunnel::connect_tunnel(target);
  }
  if (auto* o = std::get_if<tunnel::ConnectionOutcome>(&connection)) {
    auto out = outcome_json(*o);
    out["proxy_mint_count"] = mints();
    co_return out;
  }
  auto& t = std::get<tunnel::ConnectedTunnel>(connection);

  json out = {{"outcome", "connected"}, {"daemon_marks_end", t.daemon_marks_end}, {"ended", nullptr},
              {"proxy_mint_count", mints()}};
  json received = json::array();
  Vec buf(noise::kMaxMessage + 16);
  for (const auto& h : in.value("send", json::array())) {
    auto payload = unhex(h.get<std::string>());
    std::span<const std::uint8_t> frame = payload;
    if (t.noise) {
      auto sealed = t.noise->seal(payload, buf);
      if (!sealed.ok()) co_return json{{"outcome", "seal failed"}, {"message", sealed.fault}};
      frame = std::span<const std::uint8_t>(buf.data(), sealed.size);
    }
    auto sent = co_await t.socket->write(ws::MessageKind::Binary, frame);
    if (!sent) co_return json{{"outcome", "send failed"}, {"message", sent.error().message()}};
  }
  for (int i = 0; i < in.value("expect", 0); ++i) {
    Vec frame;
    auto kind = ws::MessageKind::Binary;
    auto end = co_await read_frame(*t.socket, frame, kind);
    if (!end.is_null()) {
      out["ended"] = end;
      break;
    }
    json entry = {{"kind", kind == ws::MessageKind::Binary ? "binary" : "text"}, {"size", frame.size()}};
    if (t.noise) {
      auto opened = t.noise->open(frame, buf);
      entry["hex"] = opened.ok() ? json(hex(std::span<const std::uint8_t>(buf.data(), opened.size))) : json(nullptr);
      if (!opened.ok()) entry["fault"] = opened.fault;
    } else {
      entry["hex"] = hex(frame);
    }
    received.push_back(entry);
  }
  out["received"] = received;
  if (in.contains("close")) {
    std::optional<ws::CloseFrame> frame;
    if (in["close"].is_object()) frame = ws::CloseFrame{in["close"]["code"].get<std::uint16_t>(), in["close"].value("reason", "")};
    auto closed = co_await t.socket->close(frame);
    out["close"] = closed ? json("ok") : json(closed.error().message());
  }
  co_return out;
}

}  // namespace

int main() { return tools::run_tool_main(run); }
