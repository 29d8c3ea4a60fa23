// Test-only: the connections a serve loop's report lists, as tunnel_serve prints them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "edges/serve/listener.hpp"
#include "edges/serve/report.hpp"

namespace tarnwick::tools {

inline nlohmann::json connection_ends_json(const std::vector<edges::serve::ConnectionEnd>& ends) {
  using nlohmann::json;
  json out = json::array();
  for (const auto& e : ends) {
    out.push_back({{"kind", std::string(edges::serve::connection_end_kind_name(e.kind))},
                   {"code", e.code ? json(*e.code) : json(nullptr)},
                   {"peer", edges::serve::socket_address_text(e.peer)},
                   {"detail", e.detail}});
  }
  return out;
}

}  // namespace tarnwick::tools
