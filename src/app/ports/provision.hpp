// The port through which provisioning `redave` reaches outside: the environment, the caller's
// file and the cache's, and the proven download of a release. Every file operation fails with
// the errno it met.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/provision/provisioning.hpp"
#include "app/provision/release.hpp"

namespace tarnwick::app::provision {

// What a proven download wrote.
struct FetchedAsset {
  RedaveVerification verification;
  std::string sha256;  // of the bytes written
};

// Blocking; shared by the threads that provision at once.
class ProvisionPort {
 public:
  virtual ~ProvisionPort() = default;
  // The variable's text; nothing when it is unset.
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  // Whether anything is at the path (a broken link is nothing).
  virtual bool exists(const std::filesystem::path& path) const = 0;
  virtual std::expected<std::string, int> read(const std::filesystem::path& path) const = 0;
  // Creates or truncates the file and writes the bytes.
  virtual std::expected<void, int> write(const std::filesystem::path& path, std::string_view bytes) const = 0;
  // Removes one file (not a directory).
  virtual std::expected<void, int> remove(const std::filesystem::path& path) const = 0;
  // Replaces `to` with `from`.
  virtual std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
  // Creates the directory and its parents; the failure's text.
  virtual std::optional<std::string> create_directories(const std::filesystem::path& dir) const = 0;
  // The I/O error's text ("No such file or directory").
  virtual std::string io_text(int error) const = 0;
  // The directory absolute and normal, the same for every spelling of it.
  virtual std::filesystem::path canonical_key(const std::filesystem::path& dir) const = 0;
  // This process's id, which names its temporary files.
  virtual long process_id() const = 0;
  // Where releases come from.
  virtual const ReleaseConfig& config() const = 0;
  // Proves the release's `redave` and writes exactly those bytes to `destination`.
  virtual TextResult<FetchedAsset> fetch(const ReleaseSettings& settings, const std::string& tag,
                                         const std::filesystem::path& destination) const = 0;
};

}  // namespace tarnwick::app::provision
