// The agent steps on a daemon session: the adapter that lends a session to them, and the
// operations of a caller holding a session the way a Python `Session` does (an owned one at
// once, a sandbox-held one under the sandbox lock).
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agents/guest.hpp"
#include "app/agents/options.hpp"
#include "app/sandbox/held_session.hpp"
#include "app/session/session.hpp"
#include "core/agent_kind.hpp"
#include "core/bearer_token.hpp"
#include "core/error.hpp"

namespace tarnwick::app::agents {

// Each call is the session's own operation: files through the upload hand-off, commands
// through start_exec and run_sync, the clock the session's. The session is copied in.
GuestPtr session_agent_guest(Session session);

// The install with the session held to its end; only the token's text and region are used.
boost::asio::awaitable<core::Result<void>> install_agent_access_locked(SessionHolder holder,
                                                                       std::vector<core::AgentSpec> specs,
                                                                       core::BearerToken token);
// The marker read with the session held.
boost::asio::awaitable<core::Result<std::vector<core::AgentSpec>>> installed_agents_locked(SessionHolder holder);
// The task started with the session held for the start only.
boost::asio::awaitable<core::Result<ExecHandle>> prompt_agent_locked(SessionHolder holder, core::AgentSpec spec,
                                                                     std::string task, PromptOptions options);

}  // namespace tarnwick::app::agents
