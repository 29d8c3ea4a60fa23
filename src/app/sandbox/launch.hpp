// Launching a VM on a sandbox record and waiting until it runs; building the daemon session
// of a launched or adopted VM; adopting a VM launched elsewhere. The callers hold the cell's
// lock for the whole of `run_sandbox` and `wait_until_running`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/launch_request.hpp"
#include "app/sandbox/record.hpp"

namespace tarnwick::app {

inline constexpr core::TimeSpan kDaemonReadyTimeout{120, 0};
inline constexpr core::TimeSpan kLaunchRequestTimeout{60, 0};

// Launch, record, and (with `wait`) wait for RUNNING and the daemon; the record's live
// session. Nothing is recorded before the identifier is stored, so a launch that failed
// earlier may be run again.
boost::asio::awaitable<core::Result<Session>> run_sandbox(std::shared_ptr<SandboxCell> cell, RunRequest request);

// Polls until RUNNING (1 s, 1 s, 1 s, then 5 s), records it, builds the session when there is
// none and waits 120 s for the daemon.
boost::asio::awaitable<core::Result<Session>> wait_until_running(std::shared_ptr<SandboxCell> cell,
                                                                 core::TimeSpan deadline);

// The session of the recorded VM, minting through a token source for that VM; stored in the
// record. Precondition "no launch to build a session for" without a VM or token.
core::Result<void> session_from_launch(Sandbox& record);

// A record of a VM launched elsewhere, after one GetRozuzed; the session when it may be
// polled. Nothing is left behind on a failure.
boost::asio::awaitable<core::Result<Sandbox>> adopt_sandbox(ClientPtr control, std::string rozuzed_id,
                                                            std::string endpoint, std::string agent_token);

// The context with its agent port replaced after the port check (member "port").
core::Result<ClientPtr> with_agent_port(ClientPtr control, std::optional<std::uint16_t> port);

}  // namespace tarnwick::app
