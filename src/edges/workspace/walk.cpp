/*
 * Walks a directory tree depth first, recording directories, links and regular files while
 * enforcing the upload's UTF-8 name rule, size budget and member budget. Each directory's names
 * are read in full before any is examined, and a subdirectory is recorded before its own contents
 * are walked.
 */
#include "edges/workspace/walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/files/dir_listing.hpp"

namespace tarnwick::edges {

namespace {

// This is only the text shown in budget messages; the skip itself goes by kSkipNames.
constexpr std::string_view kSkipList = R"([".git", "target", "node_modules", ".venv"])";

bool valid_utf8(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    // For example, the two bytes of "é" advance pos by two and pass, a lone 0xC3 gives U+FFFD
    // after one byte and fails, and a real encoded U+FFFD passes.
    if (core::next_scalar(s, pos) == U'\uFFFD') {
      // U+FFFD written out is three bytes; a bad sequence is replaced after one.
      if (pos - at != 3) return false;
    }
  }
  return true;
}

// The names in `dir`, listed in full before any is looked at, so a deep tree holds one
// directory open at a time.
app::WorkspaceResult<std::vector<std::string>> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  UniqueDir d(::opendir(dir.c_str()));
  // read_names answers an errno value, 0 on success; a failed opendir reports its own errno.
  int err = d ? read_names(d.get(), names) : errno;
  if (err != 0) {
    return std::unexpected(app::WorkspaceError(fmt::format("reading {}: {}", shown(dir), os_text(err))));
  }
  return names;
}

}  // namespace

app::WorkspaceResult<void> walk_tree(const std::string& dir, WalkRecord& into) {
  auto names = list_dir(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    std::string full = join_path(dir, name);
    // A skipped name is dropped before lstat, so nothing under it is stat'd, counted or checked
    // for UTF-8.
    if (std::find(std::begin(kSkipNames), std::end(kSkipNames), name) != std::end(kSkipNames)) continue;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      return std::unexpected(app::WorkspaceError(fmt::format("reading {}: {}", shown(full), os_text(errno))));
    }
    bool is_dir = S_ISDIR(st.st_mode);
    bool is_link = S_ISLNK(st.st_mode);
    if (!is_dir && !is_link && !S_ISREG(st.st_mode)) continue;  // FIFO, socket, device
    // The check comes after the kind filter, so a FIFO or socket with a bad name is skipped
    // without an error.
    if (!valid_utf8(name)) {
      return std::unexpected(app::WorkspaceError(fmt::format(
          "the name of {} is not valid UTF-8, so the sync could not find it again under its manifest key; "
          "rename it, or run against a directory without it",
          shown(full))));
    }
    if (!is_dir && !is_link) {
      auto size = static_cast<std::uint64_t>(st.st_size);
      // The add saturates: a sum past the largest uint64 stays at that maximum, which is always
      // over the budget.
      into.bytes = size > std::numeric_limits<std::uint64_t>::max() - into.bytes
                       ? std::numeric_limits<std::uint64_t>::max()
                       : into.bytes + size;
      if (into.bytes > kSizeBudget) {
        return std::unexpected(app::WorkspaceError(fmt::format(
            "the tree exceeds the {} MiB upload budget at {}: the daemon refuses larger bodies. Move build output "
            "aside, or run against a smaller directory ({} are already skipped)",
            kSizeBudget / (1024 * 1024), shown(full), kSkipList)));
      }
    }
    // The check comes before the push, so at most kMemberBudget paths are recorded, and
    // directories and links count as members too.
    if (into.paths.size() >= kMemberBudget) {
      return std::unexpected(app::WorkspaceError(
          fmt::format("the tree exceeds the {}-member upload budget at {}: the daemon refuses larger archives ({} "
                      "are already skipped)",
                      kMemberBudget, shown(full), kSkipList)));
    }
    into.paths.push_back(full);
    if (is_dir) {
      if (auto r = walk_tree(full, into); !r) return r;
    }
  }
  return {};
}

}  // namespace tarnwick::edges
