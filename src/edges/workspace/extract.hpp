// The extraction of a directory download: the regular-file members of a tar archive that a
// glob selects are written under a local directory, never under ".git", never outside it.
// The archive comes from the guest, where untrusted work runs, so the rules are our own:
// only regular files, no "..", no parent that resolves outside the directory, permission
// bits & 0777 under the umask (never setuid, setgid, sticky or owners).
//
// Free of <expected>: the fuzz target builds it with clang 14.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/workspace_records.hpp"

namespace tarnwick::edges {

// Appends the files written to `out`, in archive order. On failure answers false with the
// reason in `error`; files written before it stay, a file being written is removed and the
// file or link it would replace is left as it was.
bool unpack_archive(std::string_view archive, const std::string& local_dir, std::span<const std::string> globs,
                    std::vector<core::DownloadedFile>& out, std::string& error);

}  // namespace tarnwick::edges
