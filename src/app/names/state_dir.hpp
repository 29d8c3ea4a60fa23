// Where the registry and the other shared client state live: `TARNWICK_STATE_DIR`, else
// ".tarnwick/runs" under the user's home directory. Shared with the companion tool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::app {

// One environment variable as text; nothing when unset (or, for the process environment,
// not valid UTF-8).
using EnvTextLookup = std::function<std::optional<std::string>(std::string_view name)>;

// `TARNWICK_STATE_DIR` when set and not empty (a relative path kept as given); otherwise
// `USERPROFILE`, or `HOME` only when `USERPROFILE` is unset, which must be absolute, joined
// with ".tarnwick/runs". Precondition when there is no such home.
core::Result<std::filesystem::path> default_state_dir(const EnvTextLookup& env);

// `<state_dir>/names`.
std::filesystem::path names_dir(const std::filesystem::path& state_dir);

}  // namespace tarnwick::app
