// The workspace operations' guest calls, answered by a live daemon session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/workspace.hpp"
#include "app/session/session.hpp"
#include "app/session/workspace_sync.hpp"
#include "core/workspace_records.hpp"

namespace tarnwick::app {

// Each call is the session's own operation (files through the upload hand-off, commands
// through run_sync, exec ids from the session's clock); the session is copied in.
std::shared_ptr<GuestCalls> session_guest_calls(Session session);

// The workspace passes through the session's own guest calls; the local scan, the transfer
// and the local writes all run in the caller's hold of the session.
boost::asio::awaitable<core::Result<std::vector<core::DownloadedFile>>> download_dir_from(
    Session session, std::shared_ptr<const Workspace> workspace, std::string remote, std::filesystem::path local_dir,
    std::vector<std::string> globs);
boost::asio::awaitable<core::Result<core::SyncReport>> sync_dir_into(Session session,
                                                                     std::shared_ptr<const Workspace> workspace,
                                                                     std::filesystem::path local_dir, bool full,
                                                                     core::TimeSpan delete_timeout);

}  // namespace tarnwick::app
