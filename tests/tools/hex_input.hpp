// Hex texts the Noise test tools read their keys and frames from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "edges/noise/kk.hpp"

namespace tarnwick::tools {

inline std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A 32-byte key from a hex string (shorter input is zero-padded).
inline edges::noise::Key key_of(const nlohmann::json& j) {
  auto bytes = unhex(j.get<std::string>());
  edges::noise::Key k{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), k.size()), k.begin());
  return k;
}

}  // namespace tarnwick::tools
