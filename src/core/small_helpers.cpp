/*
 * Holds the sync staleness test, the root-user test and the id-number parser. parse_id_number is a
 * friend of IdNumberReader, so it can take the reader's next word and record the first failure,
 * which then blocks every later read.
 */
#include "core/small_helpers.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::core {

bool sync_entry_is_stale(const PathSet& files, const PathSet& symlinks, const PathSet& dirs,
                         std::string_view path) {
  return !files.contains(path) && !symlinks.contains(path) && !dirs.contains(path) && path != kSyncManifestName;
}

bool is_root_user(std::string_view user) noexcept { return user == "root" || user == "0"; }

std::optional<std::uint32_t> parse_id_number(IdNumberReader& reader) {
  if (reader.failure_) return std::nullopt;
  auto word = reader.words_.next();
  if (!word) return std::nullopt;
  std::string_view digits = *word;
  // One leading '+' is dropped: "+5" reads 5, while "++5" fails on the second '+'.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, before the 64-bit value could wrap: "4294967296" fails here.
    if (value > 0xffffffffu) {
      reader.failure_ = fmt::format("number too large for a 32-bit id: {}", quoted(*word));
      return std::nullopt;
    }
  }
  // A lone "+" also lands here, since empty digits start with ok false.
  if (!ok) {
    reader.failure_ = fmt::format("invalid digit found in {}", quoted(*word));
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tarnwick::core
