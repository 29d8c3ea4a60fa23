#include "edges/system/env_text.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace tarnwick::edges {

std::optional<std::string> env_var_text(std::string_view name) {
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  // Valid exactly when the lossy decoding changes nothing.
  if (core::utf8_lossy(value) != value) return std::nullopt;
  return value;
}

}  // namespace tarnwick::edges
