// The two workspace operations of a session: a local directory synced into the guest's
// "/workspace" in one pass that sends only what changed, and a guest directory brought
// back through globs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/workspace.hpp"
#include "app/session/exec_result.hpp"
#include "core/error.hpp"
#include "core/exec_options.hpp"
#include "core/time_span.hpp"
#include "core/workspace_records.hpp"

namespace tarnwick::app {

// The sync root in the guest and the manifest the last pass left there.
inline constexpr std::string_view kSyncRoot = "/workspace";
inline constexpr std::string_view kSyncManifestPath = "/workspace/.tarnwick-sync-manifest.json";

// What the workspace operations need of a live daemon session; each call is one daemon
// operation and fails with that operation's error.
class GuestCalls {
 public:
  virtual ~GuestCalls() = default;
  // The whole content of a guest file; NotFound when there is none.
  virtual boost::asio::awaitable<core::Result<std::string>> read_guest_file(std::string path) = 0;
  // A tar archive unpacked by the guest under `dir`.
  virtual boost::asio::awaitable<core::Result<void>> upload_tar(std::string dir, std::string archive) = 0;
  // A guest file written whole, with no file mode given.
  virtual boost::asio::awaitable<core::Result<void>> upload_file(std::string path, std::string bytes) = 0;
  // The guest directory packed by the daemon.
  virtual boost::asio::awaitable<core::Result<std::string>> download_tar(std::string dir) = 0;
  // Starts the command and waits (at most `wait`) for its acknowledged record.
  virtual boost::asio::awaitable<core::Result<ExecResult>> run_sync(core::ExecOptions options,
                                                                    core::TimeSpan wait) = 0;
  // A fresh exec id.
  virtual std::string new_exec_id() = 0;
};

// One sync pass of `local_dir` into "/workspace". Without `full` the guest's manifest
// decides what travels; gone paths are removed with one `rm` bounded by `delete_timeout`.
boost::asio::awaitable<core::Result<core::SyncReport>> sync_dir(std::shared_ptr<GuestCalls> guest,
                                                                std::shared_ptr<const Workspace> workspace,
                                                                std::filesystem::path local_dir, bool full,
                                                                core::TimeSpan delete_timeout);

// The regular files of the guest directory `remote` that a glob selects, written under
// `local_dir`; the files written, in archive order.
boost::asio::awaitable<core::Result<std::vector<core::DownloadedFile>>> download_dir(
    std::shared_ptr<GuestCalls> guest, std::shared_ptr<const Workspace> workspace, std::string remote,
    std::filesystem::path local_dir, std::vector<std::string> globs);

// A gone manifest key that may be handed to `rm`: a plain relative path (no leading "/",
// no "\", no empty or ".." component) that does not name the sync root itself.
bool deletable_key(std::string_view key) noexcept;

}  // namespace tarnwick::app
