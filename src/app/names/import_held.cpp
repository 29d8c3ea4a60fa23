#include "app/names/import_held.hpp"

#include <string>
#include <utility>

#include "app/names/import.hpp"
#include "app/session/files.hpp"

namespace tarnwick::app::names {
namespace {

// Owns the hold: the sandbox lock goes when the import lets go of this.
class HeldImportSession final : public ImportSession {
 public:
  explicit HeldImportSession(LiveSession live) : live_(std::move(live)) {}

  const std::string& endpoint() const override { return live_.session.endpoint(); }
  const std::string& agent_token() const override { return live_.session.agent_token(); }
  boost::asio::awaitable<core::Result<bool>> file_exists(std::string path) override {
    co_return co_await app::file_exists(live_.session, std::move(path));
  }

 private:
  LiveSession live_;
};

}  // namespace

boost::asio::awaitable<core::Result<bool>> import_record_held(std::shared_ptr<const NameStore> store,
                                                              core::NameRecord record, SessionHolder holder) {
  auto live = co_await acquire_live_session(std::move(holder));
  if (!live) co_return core::fail(std::move(live.error()));
  std::shared_ptr<ImportSession> session = std::make_shared<HeldImportSession>(std::move(*live));
  co_return co_await import_record(std::move(store), std::move(record), std::move(session));
}

}  // namespace tarnwick::app::names
