/*
 * Adapts a live Session to ImportSession so import_record can probe the daemon through it. The
 * endpoint and token are read from the session, and file_exists forwards to the session file call.
 * The adapter owns the session for as long as the import holds it.
 */
#include "app/names/import_held.hpp"

#include <string>
#include <utility>

#include "app/names/import.hpp"
#include "app/session/files.hpp"

namespace tarnwick::app::names {
namespace {

class SessionImport final : public ImportSession {
 public:
  explicit SessionImport(Session session) : session_(std::move(session)) {}

  const std::string& endpoint() const override { return session_.endpoint(); }
  const std::string& agent_token() const override { return session_.agent_token(); }
  boost::asio::awaitable<core::Result<bool>> file_exists(std::string path) override {
    co_return co_await app::file_exists(session_, std::move(path));
  }

 private:
  Session session_;
};

}  // namespace

boost::asio::awaitable<core::Result<bool>> import_through_session(Session session,
                                                                  std::shared_ptr<const NameStore> store,
                                                                  core::NameRecord record) {
  // Held by shared_ptr because import_record takes its session shared.
  std::shared_ptr<ImportSession> proof = std::make_shared<SessionImport>(std::move(session));
  co_return co_await import_record(std::move(store), std::move(record), std::move(proof));
}

}  // namespace tarnwick::app::names
