/*
 * Wraps environment lookups as function objects, so the credential sources can read either the
 * real process environment or a fixed map. The helpers treat an empty value as unset and expand a
 * leading "~".
 */
#include "edges/aws/environment.hpp"

#include <cstdlib>

namespace tarnwick::edges::aws {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated name; the variable names are short literals.
    std::string key(name);
    // The pointer from getenv is copied into a std::string at once rather than kept.
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup map_environment(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // std::less<> lets find take the string_view directly, without building a key string.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> home_directory(const EnvLookup& env) {
  // USERPROFILE is checked before HOME, and an empty USERPROFILE falls through to HOME.
  if (auto v = non_empty(env, "USERPROFILE")) return v;
  return non_empty(env, "HOME");
}

std::string expand_home(const EnvLookup& env, std::string path) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = home_directory(env)) {
      std::string base = *home;
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      return base + path.substr(1);
    }
  }
  // Without a home directory, the path keeps its leading "~".
  return path;
}

}  // namespace tarnwick::edges::aws
