// The agent steps on a daemon session: the adapter that lends a session to them, and the
// operations a caller runs on a live session (a Python `Session` through
// `with_live_session`, which keeps a sandbox-held one under the sandbox lock meanwhile).
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agents/guest.hpp"
#include "app/agents/options.hpp"
#include "app/session/session.hpp"
#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
#include "core/error.hpp"

namespace tarnwick::app::agents {

// Each call is the session's own operation: files through the upload hand-off, commands
// through start_exec and run_sync, the clock the session's. The session is copied in.
GuestPtr session_agent_guest(Session session);

// The install; only the token's text and region are used.
boost::asio::awaitable<core::Result<void>> install_access_in_session(Session session,
                                                                     std::vector<core::AgentSpec> specs,
                                                                     core::BearerToken token);
// The marker read.
boost::asio::awaitable<core::Result<std::vector<core::AgentSpec>>> installed_agents_in_session(Session session);
// The task's start; the task then runs on without the session.
boost::asio::awaitable<core::Result<ExecHandle>> prompt_in_session(Session session, core::AgentSpec spec,
                                                                   std::string task, PromptOptions options);

}  // namespace tarnwick::app::agents
