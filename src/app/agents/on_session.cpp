/*
 * Adapts a daemon Session to the AgentGuest interface and offers the agent operations on a
 * session. SessionAgentGuest holds its own Session and forwards each call, with that session, to
 * the matching free function in app. Each operation below builds a fresh adapter for its single
 * call and lets it go when the step ends.
 */
#include "app/agents/on_session.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/session/exec.hpp"
#include "app/session/files.hpp"

namespace tarnwick::app::agents {
namespace {

class SessionAgentGuest final : public AgentGuest {
 public:
  explicit SessionAgentGuest(Session session) : session_(std::move(session)) {}

  // Answers what the session's clock accessor points to; exec ids minted by the agent steps come
  // from this clock.
  const ClockPort& clock() const override { return *session_.clock(); }
  boost::asio::awaitable<core::Result<void>> upload_file(std::string path, std::string bytes,
                                                         std::string mode) override {
    // The session-level upload takes the mode as an optional, so the given mode is always passed
    // as present.
    std::optional<std::string> given(std::move(mode));
    co_return co_await app::upload_file(session_, std::move(path), std::move(bytes), std::move(given));
  }
  boost::asio::awaitable<core::Result<ExecHandle>> start_exec(core::ExecOptions options) override {
    co_return co_await app::start_exec(session_, std::move(options));
  }
  boost::asio::awaitable<core::Result<ExecResult>> run_sync(core::ExecOptions options, core::TimeSpan wait) override {
    co_return co_await app::run_sync(session_, std::move(options), wait);
  }
  boost::asio::awaitable<core::Result<std::string>> read_file(std::string path) override {
    co_return co_await app::read_guest_file(session_, std::move(path));
  }

 private:
  Session session_;
};

}  // namespace

// Shared ownership matches the GuestPtr the agent steps take by value; the session is moved into
// the adapter.
GuestPtr session_agent_guest(Session session) { return std::make_shared<SessionAgentGuest>(std::move(session)); }

boost::asio::awaitable<core::Result<void>> install_access_in_session(Session session,
                                                                     std::vector<core::AgentSpec> specs,
                                                                     core::BearerToken token) {
  GuestPtr guest = session_agent_guest(std::move(session));
  // Only the exposed text and the region leave the token; the token itself goes no further than
  // this function.
  std::string text = token.expose();
  core::Region region = token.region();
  co_return co_await install_bedrock_access(std::move(guest), std::move(specs), std::move(text), std::move(region));
}

boost::asio::awaitable<core::Result<std::vector<core::AgentSpec>>> installed_agents_in_session(Session session) {
  co_return co_await installed_agents(session_agent_guest(std::move(session)));
}

boost::asio::awaitable<core::Result<ExecHandle>> prompt_in_session(Session session, core::AgentSpec spec,
                                                                   std::string task, PromptOptions options) {
  co_return co_await start_agent_task(session_agent_guest(std::move(session)), std::move(spec), std::move(task),
                                      std::move(options));
}

}  // namespace tarnwick::app::agents
