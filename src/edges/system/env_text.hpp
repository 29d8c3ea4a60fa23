// The process environment as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::edges {

// The variable's value; nothing when it is unset or not valid UTF-8. An empty value is an
// empty text. Never fails.
std::optional<std::string> env_var_text(std::string_view name);

}  // namespace tarnwick::edges
