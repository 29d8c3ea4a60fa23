/*
 * Wraps each session file operation so that it runs on the live session that acquire_live_session
 * returns. The LiveSession stays in the coroutine frame until the awaited file call returns, so
 * for a sandbox holder the sandbox lock covers the entire transfer, and an owned session carries
 * an empty guard. When the session cannot be taken, the refusal is the answer and no file call
 * starts. The two directory operations first turn the session into guest calls and then hand those
 * to the workspace routines.
 */
#include "app/sandbox/held_files.hpp"

#include "app/session/files.hpp"
#include "app/session/session_guest_calls.hpp"
#include "app/session/workspace_sync.hpp"

namespace tarnwick::app {

boost::asio::awaitable<core::Result<void>> upload_file_locked(SessionHolder holder, std::string path,
                                                              core::SharedBytes bytes, std::optional<std::string> mode) {
  // live must outlive the awaited upload, because its guard is what keeps a sandbox holder's lock
  // held. Moving the session out of it would not release that guard.
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  co_return co_await upload_file(live->session, std::move(path), std::move(bytes), std::move(mode));
}

boost::asio::awaitable<core::Result<void>> upload_tar_locked(SessionHolder holder, std::string dir,
                                                             core::SharedBytes archive) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  co_return co_await upload_tar(live->session, std::move(dir), std::move(archive));
}

boost::asio::awaitable<core::Result<std::string>> download_file_locked(SessionHolder holder, std::string path,
                                                                       std::optional<std::uint64_t> start_line,
                                                                       std::optional<std::uint64_t> end_line) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  // The line range is passed through unchecked here; get_file_lines judges it only after the
  // session has been taken, so a lost session is refused first.
  co_return co_await get_file_lines(live->session, std::move(path), start_line, end_line);
}

boost::asio::awaitable<core::Result<std::string>> download_tar_locked(SessionHolder holder, std::string dir) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  co_return co_await download_tar(live->session, std::move(dir));
}

boost::asio::awaitable<core::Result<bool>> file_exists_locked(SessionHolder holder, std::string path) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  // Same shape as the calls above: a lost session or a failed lock wait answers before any guest
  // request is made.
  co_return co_await file_exists(live->session, std::move(path));
}

boost::asio::awaitable<core::Result<std::vector<core::DownloadedFile>>> download_dir_locked(
    SessionHolder holder, std::shared_ptr<const Workspace> workspace, std::string remote,
    std::filesystem::path local_dir, std::vector<std::string> globs) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  // session_guest_calls adapts the live session into the form download_dir uses. live itself stays
  // in this frame, so the local scan, the transfer and the local writes all run under the lock.
  auto guest = session_guest_calls(live->session);
  co_return co_await download_dir(std::move(guest), std::move(workspace), std::move(remote), std::move(local_dir),
                                  std::move(globs));
}

boost::asio::awaitable<core::Result<core::SyncReport>> sync_dir_locked(SessionHolder holder,
                                                                       std::shared_ptr<const Workspace> workspace,
                                                                       std::filesystem::path local_dir, bool full,
                                                                       core::TimeSpan delete_timeout) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  auto guest = session_guest_calls(live->session);
  // full and delete_timeout are passed straight to sync_dir; what they change is decided there,
  // not here.
  co_return co_await sync_dir(std::move(guest), std::move(workspace), std::move(local_dir), full, delete_timeout);
}

}  // namespace tarnwick::app
