// The rules of provisioning `redave` that need no file or network: the release version,
// the cache's sidecar, the provisioned record, and the refusals with their hints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/provision/release.hpp"
#include "core/error.hpp"

namespace tarnwick::app::provision {

inline constexpr std::string_view kDefaultVersion = "1.1.1";
inline constexpr std::string_view kCacheSubdir = "redave";
inline constexpr std::string_view kSidecarName = "redave.verified.json";
inline constexpr std::string_view kBinaryVariable = "TARNWICK_REDAVE";

enum class RedaveSourceKind : std::uint8_t { caller_supplied, cache, fetched };
enum class SuppliedBy : std::uint8_t { argument, env };
std::string_view name(RedaveSourceKind k) noexcept;
std::string_view name(SuppliedBy s) noexcept;

// One provisioned executable. `supplied_by` only for a caller-supplied one, `verification`
// only for a cached or fetched one.
struct ProvisionedRedave {
  std::string data;
  std::string path;
  std::string sha256;
  std::string version;
  RedaveSourceKind source = RedaveSourceKind::fetched;
  std::optional<SuppliedBy> supplied_by;
  std::optional<RedaveVerification> verification;
};

// The release settings taken from the environment (set, Unicode and not empty).
struct ReleaseSettings {
  std::optional<std::string> github_token;
  std::optional<std::string> release_dir;
};

// The caller's version (default this client's), one leading "v" removed, checked; the
// InvalidArg refusal names the text as given.
core::Result<std::string> release_version(const std::optional<std::string>& given);
inline std::string release_tag(std::string_view version) { return "v" + std::string(version); }

// The compact sidecar: {"sha256":…,"verification":…,"version":…}, no line break.
std::string sidecar_text(std::string_view sha256_hex, RedaveVerification verification, std::string_view version);
// The sidecar's proof when it holds for an entry of this version and digest; nothing when
// it does not parse, misses a member, or a member differs.
std::optional<RedaveVerification> check_sidecar(std::string_view text, std::string_view version,
                                                std::string_view sha256_hex);

// A refusal: the message, then "\n  - " and each hint.
core::Error refusal(core::ErrorKind kind, std::string message, const std::vector<std::string>& hints = {});
// "could not {verb} {path}: {io}" with the file-system hint.
core::Error filesystem_refusal(std::string_view verb, std::string_view path, std::string_view io_text);

// The command line that builds the daemon for aarch64 Linux against musl.
std::string_view daemon_build_command() noexcept;
// How to fetch and verify a release by hand.
std::string manual_download_hint(const ReleaseConfig& config, std::string_view tag);

}  // namespace tarnwick::app::provision
