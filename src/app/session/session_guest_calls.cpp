/*
 * Adapts a Session to the GuestCalls interface that the workspace operations call. Each override
 * forwards to the free function of the same name, passing the adapter's own copy of the session.
 * That copy still shares the transport, clock and upload identity with the caller's session. The
 * two entry points wrap a session this way, then hand the adapter to download_dir or sync_dir,
 * which own it for the rest of the call.
 */
#include "app/session/session_guest_calls.hpp"

#include "app/session/exec.hpp"
#include "app/session/exec_id.hpp"
#include "app/session/files.hpp"

namespace tarnwick::app {
namespace {

// Reached only through session_guest_calls, which returns it as a GuestCalls.
class SessionGuestCalls final : public GuestCalls {
 public:
  explicit SessionGuestCalls(Session session) : session_(std::move(session)) {}

  boost::asio::awaitable<core::Result<std::string>> read_guest_file(std::string path) override {
    co_return co_await app::read_guest_file(session_, std::move(path));
  }
  boost::asio::awaitable<core::Result<void>> upload_tar(std::string dir, std::string archive) override {
    co_return co_await app::upload_tar(session_, std::move(dir), std::move(archive));
  }
  boost::asio::awaitable<core::Result<void>> upload_file(std::string path, std::string bytes) override {
    // The interface's upload_file carries no value for the last argument, so nullopt is always
    // passed; what that selects is decided by app::upload_file.
    co_return co_await app::upload_file(session_, std::move(path), std::move(bytes), std::nullopt);
  }
  boost::asio::awaitable<core::Result<std::string>> download_tar(std::string dir) override {
    co_return co_await app::download_tar(session_, std::move(dir));
  }
  boost::asio::awaitable<core::Result<ExecResult>> run_sync(core::ExecOptions options, core::TimeSpan wait) override {
    co_return co_await app::run_sync(session_, std::move(options), wait);
  }
  // Synchronous, unlike the other calls: ids come from the session's clock, which every copy of
  // the session shares.
  std::string new_exec_id() override { return app::new_exec_id(*session_.clock()); }

 private:
  Session session_;
};

}  // namespace

// A shared_ptr, since download_dir and sync_dir take the guest calls by value and keep them for
// their whole run.
std::shared_ptr<GuestCalls> session_guest_calls(Session session) {
  return std::make_shared<SessionGuestCalls>(std::move(session));
}

boost::asio::awaitable<core::Result<std::vector<core::DownloadedFile>>> download_dir_from(
    Session session, std::shared_ptr<const Workspace> workspace, std::string remote, std::filesystem::path local_dir,
    std::vector<std::string> globs) {
  // A new adapter for each call; the session is moved into it, not copied again.
  auto guest = session_guest_calls(std::move(session));
  co_return co_await download_dir(std::move(guest), std::move(workspace), std::move(remote), std::move(local_dir),
                                  std::move(globs));
}

boost::asio::awaitable<core::Result<core::SyncReport>> sync_dir_into(Session session,
                                                                     std::shared_ptr<const Workspace> workspace,
                                                                     std::filesystem::path local_dir, bool full,
                                                                     core::TimeSpan delete_timeout) {
  auto guest = session_guest_calls(std::move(session));
  // `full` and `delete_timeout` pass through unchanged; their meaning is sync_dir's.
  co_return co_await sync_dir(std::move(guest), std::move(workspace), std::move(local_dir), full, delete_timeout);
}

}  // namespace tarnwick::app
