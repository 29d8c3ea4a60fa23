// Where the credential sources read the process environment from. Tests hand in a map.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::edges::aws {

// Looks up one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment (getenv).
EnvLookup process_environment();
// A fixed set of variables.
EnvLookup map_environment(std::map<std::string, std::string, std::less<>> vars);

// The value when it is set and not empty.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name);

// The user's home directory: USERPROFILE, then HOME; nothing when neither is set.
std::optional<std::string> home_directory(const EnvLookup& env);

// "~" or "~/..." at the start of a path becomes the home directory; other paths are kept.
std::string expand_home(const EnvLookup& env, std::string path);

}  // namespace tarnwick::edges::aws
