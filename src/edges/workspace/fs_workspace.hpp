// The workspace port over the local file system. No state: one instance serves every
// session and its operations may run on several threads at once.
#pragma once

#include "app/ports/workspace.hpp"

namespace tarnwick::edges {

class FsWorkspace final : public app::Workspace {
 public:
  app::WorkspaceResult<app::Manifest> hash(const std::filesystem::path& root) const override;
  app::WorkspaceResult<app::PackedArchive> collect(const std::filesystem::path& root) const override;
  app::WorkspaceResult<app::PackedArchive> pack(const std::filesystem::path& root,
                                                std::span<const std::string> names) const override;
  app::WorkspaceResult<std::vector<core::DownloadedFile>> unpack(std::string_view archive,
                                                                 const std::filesystem::path& local_dir,
                                                                 std::span<const std::string> globs) const override;
  // On a runtime worker the work goes to the blocking pool, so that hashing a large tree
  // never holds up the tasks of other sessions; elsewhere (a blocking call's own thread) it
  // runs in place.
  boost::asio::awaitable<void> off_loop(std::move_only_function<void()> work) const override;
};

}  // namespace tarnwick::edges
