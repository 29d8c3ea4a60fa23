/*
 * Implements the provisioning port over the running process: environment lookup, stat-based
 * existence, file I/O through the release file helpers, directory creation, path keys and the
 * verified release fetch. Each method forwards to one call and puts its error into the port's
 * form. system_provision hands out one process-wide instance.
 */
#include "edges/release/provision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "edges/release/files.hpp"
#include "edges/system/env_text.hpp"

namespace tarnwick::edges::release {

namespace fs = std::filesystem;

std::optional<std::string> SystemProvision::env(std::string_view name) const { return env_var_text(name); }

bool SystemProvision::exists(const fs::path& path) const {
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as absent, and any stat error, a
  // permission error included, also reads as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, int> SystemProvision::read(const fs::path& path) const { return read_whole(path); }

std::expected<void, int> SystemProvision::write(const fs::path& path, std::string_view bytes) const {
  return write_file(path, bytes);
}

std::expected<void, int> SystemProvision::remove(const fs::path& path) const { return remove_file(path); }

std::expected<void, int> SystemProvision::rename(const fs::path& from, const fs::path& to) const {
  return rename_file(from, to);
}

std::optional<std::string> SystemProvision::create_directories(const fs::path& dir) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Returns the error text on failure and nullopt on success. A directory that already exists is
  // not an error.
  if (ec) return ec.message();
  return std::nullopt;
}

std::string SystemProvision::io_text(int error) const { return release::io_text(error); }

fs::path SystemProvision::canonical_key(const fs::path& dir) const {
  std::error_code ec;
  fs::path key = fs::absolute(dir, ec);
  // When no absolute path can be formed, the given path is normalised as it stands, so a/./b/../c
  // becomes a/c. Links are not resolved, so two paths that reach one directory through a link get
  // different keys.
  if (ec) key = dir;
  return key.lexically_normal();
}

long SystemProvision::process_id() const { return static_cast<long>(::getpid()); }

provision::TextResult<provision::FetchedAsset> SystemProvision::fetch(const provision::ReleaseSettings& settings,
                                                                      const std::string& tag,
                                                                      const fs::path& destination) const {
  // The progress sink does nothing, so no progress is reported during this fetch.
  return fetch_verified_release(settings, tag, destination, [](const std::string&) {}, setup_);
}

const provision::ProvisionPort& system_provision() {
  // Never destroyed: a provisioning may still use it on another thread while the process exits.
  static const auto* port = new SystemProvision();
  return *port;
}

}  // namespace tarnwick::edges::release
