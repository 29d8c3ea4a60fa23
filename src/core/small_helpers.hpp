// Small rules shared by the image, sync, upload and Dockerfile code.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/words.hpp"

namespace tarnwick::core {

// The name of the sync manifest itself, which a sync never deletes.
inline constexpr std::string_view kSyncManifestName = ".tarnwick-sync-manifest.json";

using PathSet = std::set<std::string, std::less<>>;
// True when `path` of the old manifest is in none of the new manifest's sets and is not the
// manifest itself.
bool sync_entry_is_stale(const PathSet& files, const PathSet& symlinks, const PathSet& dirs,
                         std::string_view path);

// True for exactly "root" or "0".
bool is_root_user(std::string_view user) noexcept;

// Reads user and group ids from a command's output ("id -u; id -g"), one word at a time.
// It borrows the output, which must outlive it.
class IdNumberReader {
 public:
  explicit IdNumberReader(std::string_view output) noexcept : words_(output) {}

  // The failure that stopped the reader, if any ("invalid digit found in \"-1\"").
  const std::optional<std::string>& failure() const noexcept { return failure_; }

 private:
  friend std::optional<std::uint32_t> parse_id_number(IdNumberReader& reader);
  SplitWhitespace words_;
  std::optional<std::string> failure_;
};

// The next word as an unsigned 32-bit decimal ("+" allowed in front, digits only). A word
// that is not one is kept as the reader's failure and yields nothing, as does every later
// call and an exhausted reader.
std::optional<std::uint32_t> parse_id_number(IdNumberReader& reader);

}  // namespace tarnwick::core
