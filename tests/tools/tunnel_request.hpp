// The tunnel target the test tools build from their JSON request.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "edges/tunnel/connect.hpp"

namespace tarnwick::tools {

// "endpoint", "token", "guest_port" and the optional "identity" {"host_seed", "vm_public_key"}
// (base64), with TLS settings from the default trust store; why it could not, as {"outcome",
// "message"} JSON.
inline nlohmann::json fill_tunnel_target(edges::tunnel::TunnelTarget& target, const nlohmann::json& in) {
  target.endpoint = in.at("endpoint").get<std::string>();
  target.agent_token = in.value("token", std::string("agent-token"));
  target.guest_port = in.at("guest_port").get<std::uint16_t>();
  if (in.contains("identity")) {
    auto identity = core::TunnelIdentity::from_base64(in["identity"]["host_seed"].get<std::string>(),
                                                      in["identity"]["vm_public_key"].get<std::string>());
    if (!identity) return {{"outcome", "bad identity"}, {"message", identity.error().message()}};
    target.identity = *identity;
  }
  auto tls = edges::ws::make_tls_context();
  if (!tls) return {{"outcome", "no TLS"}, {"message", tls.error().message()}};
  target.tls = *tls;
  return nullptr;
}

}  // namespace tarnwick::tools
