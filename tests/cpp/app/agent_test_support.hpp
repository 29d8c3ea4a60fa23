// What the agent tests share: specs in one call, and a text's lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/agent_kind.hpp"

namespace tarnwick::app::agents::testing {

inline core::AgentSpec spec(core::AgentKind kind, std::optional<std::string> model = std::nullopt,
                            std::optional<std::string> pin = std::nullopt) {
  core::AgentSpec s;
  s.kind = kind;
  s.model = std::move(model);
  s.cli_version = std::move(pin);
  return s;
}

// The lines of a text, without their "\n"; a last line without one is kept.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

}  // namespace tarnwick::app::agents::testing
