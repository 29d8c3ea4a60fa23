// The file calls of a Python session: each takes the live session under the session rule
// (a sandbox-held one keeps the sandbox lock for the whole transfer) and runs one file call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/held_session.hpp"
#include "app/ports/workspace.hpp"
#include "core/error.hpp"
#include "core/shared_bytes.hpp"
#include "core/time_span.hpp"
#include "core/workspace_records.hpp"

namespace tarnwick::app {

boost::asio::awaitable<core::Result<void>> upload_file_locked(SessionHolder holder, std::string path,
                                                              core::SharedBytes bytes, std::optional<std::string> mode);
boost::asio::awaitable<core::Result<void>> upload_tar_locked(SessionHolder holder, std::string dir,
                                                             core::SharedBytes archive);
// The range is checked once the session is taken, so a lost session is refused first.
boost::asio::awaitable<core::Result<std::string>> download_file_locked(SessionHolder holder, std::string path,
                                                                       std::optional<std::uint64_t> start_line,
                                                                       std::optional<std::uint64_t> end_line);
boost::asio::awaitable<core::Result<std::string>> download_tar_locked(SessionHolder holder, std::string dir);
boost::asio::awaitable<core::Result<bool>> file_exists_locked(SessionHolder holder, std::string path);

// The workspace passes; the local scan, the transfer and the local writes all run with the
// sandbox lock held.
boost::asio::awaitable<core::Result<std::vector<core::DownloadedFile>>> download_dir_locked(
    SessionHolder holder, std::shared_ptr<const Workspace> workspace, std::string remote,
    std::filesystem::path local_dir, std::vector<std::string> globs);
boost::asio::awaitable<core::Result<core::SyncReport>> sync_dir_locked(SessionHolder holder,
                                                                       std::shared_ptr<const Workspace> workspace,
                                                                       std::filesystem::path local_dir, bool full,
                                                                       core::TimeSpan delete_timeout);

}  // namespace tarnwick::app
