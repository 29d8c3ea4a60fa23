// What the workspace operations answer: one sync pass, one downloaded file.
// Free of <expected>: the extraction that fills DownloadedFile is fuzzed under clang 14.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::core {

// What one sync pass did.
struct SyncReport {
  // The uploaded archive's length; 0 when nothing was uploaded.
  std::uint64_t uploaded_bytes = 0;
  // The members the archive carried.
  std::uint64_t uploaded_members = 0;
  // Paths gone locally that the guest removal was given and completed.
  std::uint64_t deleted = 0;
  // Gone paths that were not plain relative paths and so were not removed.
  std::uint64_t refused_deletions = 0;
  // No manifest was used, so the whole tree travelled.
  bool full = false;
  // The guest already held the tree: nothing travelled and nothing was written.
  bool unchanged = false;

  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// One file a directory download wrote.
struct DownloadedFile {
  // The member's path as the archive names it ("./" or "/" in front kept), as text.
  std::string path;
  // The member's size as the archive gives it.
  std::uint64_t size = 0;

  friend bool operator==(const DownloadedFile&, const DownloadedFile&) = default;
};

}  // namespace tarnwick::core
