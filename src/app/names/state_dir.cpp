/*
 * Resolves the client state directory from the environment, and the names registry directory under
 * it.
 */
#include "app/names/state_dir.hpp"

namespace tarnwick::app {

core::Result<std::filesystem::path> default_state_dir(const EnvTextLookup& env) {
  if (auto dir = env("TARNWICK_STATE_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  std::optional<std::string> home = env("USERPROFILE");
  // HOME is read only when USERPROFILE is unset; a set but empty or relative USERPROFILE fails
  // rather than falling back to HOME.
  if (!home) home = env("HOME");
  if (!home || !std::filesystem::path(*home).is_absolute()) {
    return core::fail(core::Error::make(
        core::ErrorKind::Precondition,
        "could not determine an absolute user home directory; set TARNWICK_STATE_DIR explicitly"));
  }
  return std::filesystem::path(*home) / ".tarnwick" / "runs";
}

std::filesystem::path names_dir(const std::filesystem::path& state_dir) { return state_dir / "names"; }

}  // namespace tarnwick::app
