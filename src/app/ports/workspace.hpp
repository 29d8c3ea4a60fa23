// The port through which the workspace operations of a session touch the local file system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/session/manifest.hpp"
#include "core/error.hpp"
#include "core/workspace_records.hpp"

namespace tarnwick::app {

// The failure of every workspace operation: one message text.
class WorkspaceError {
 public:
  explicit WorkspaceError(std::string message) : message_(std::move(message)) {}
  // Text form: the message alone.
  const std::string& text() const noexcept { return message_; }
  // Debug form: WorkspaceError("...").
  std::string debug() const;
  // InvalidArg with the text as message and this error as source, no wire kind.
  core::Error to_error() const;

 private:
  std::string message_;
};

template <class T>
using WorkspaceResult = std::expected<T, WorkspaceError>;

// An archive built in memory and the number of members appended.
struct PackedArchive {
  std::string bytes;
  std::uint64_t members = 0;
};

// The local side of sync and directory download. Stateless and shared; every operation
// blocks the calling thread for its file I/O and may run concurrently with the others.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // The manifest (version 1) of the tree under `root`.
  virtual WorkspaceResult<Manifest> hash(const std::filesystem::path& root) const = 0;
  // Every entry the walk of `root` records, packed in path order.
  virtual WorkspaceResult<PackedArchive> collect(const std::filesystem::path& root) const = 0;
  // The entries `names` (relative, "/"-separated) under `root`, packed in byte order of the names.
  virtual WorkspaceResult<PackedArchive> pack(const std::filesystem::path& root,
                                              std::span<const std::string> names) const = 0;
  // Writes the regular-file members of `archive` that a glob selects under `local_dir`.
  virtual WorkspaceResult<std::vector<core::DownloadedFile>> unpack(std::string_view archive,
                                                                    const std::filesystem::path& local_dir,
                                                                    std::span<const std::string> globs) const = 0;
  // Runs `work` (calls of the operations above) where blocking on file I/O stalls nobody
  // else's work; completes once it has run. By default in place.
  virtual boost::asio::awaitable<void> off_loop(std::move_only_function<void()> work) const;
};

}  // namespace tarnwick::app
