// A file written beside the one it replaces, under a unique hidden name, and renamed over it
// once whole: the target holds the old bytes or the new, never a part of them, and a link at
// the target is itself replaced, never followed.
//
// Free of <expected>: the fuzz target of the extraction builds it with clang 14.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "edges/files/unique_fd.hpp"

namespace tarnwick::edges {

class SiblingFile {
 public:
  SiblingFile() = default;
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;
  // A sibling never renamed is removed on every way out.
  ~SiblingFile() { discard(); }

  // Creates ".NAME.PID-N.tmp" in `dir` (NAME shortened to fit a file name), write-only and
  // close-on-exec, with `mode` under the umask: 0, or the errno.
  int create(const std::string& dir, std::string_view name, mode_t mode);
  int fd() const noexcept { return fd_.get(); }
  // Makes the bytes durable before the rename, for a writer that promises more than a whole
  // file after a crash of the process: 0, or the errno.
  int sync() noexcept;
  // Closes and renames over `target`: 0, or the errno of the step that failed, and then the
  // sibling is removed and the target left as it was.
  int commit(const std::string& target);
  // Closes and removes the sibling unless it was renamed.
  void discard() noexcept;

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace tarnwick::edges
