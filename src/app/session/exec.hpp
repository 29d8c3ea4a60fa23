// Starting a command in the guest and everything done with it afterwards through its
// handle: poll, wait, ack, stdin, kill; and the daemon's process groups.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/session/exec_records.hpp"
#include "app/session/procs.hpp"
#include "app/session/session.hpp"
#include "core/exec_options.hpp"
#include "core/shared_bytes.hpp"

namespace tarnwick::app {

// One exec: its id and the session's transport, so it keeps working on its own.
struct ExecHandle {
  std::string exec_id;
  std::shared_ptr<SessionTransport> transport;
};

// The compact start body: 11 members, 12 with "poweroff_on_exit". InvalidArg "the start
// request will not serialize: {}" for a value with no JSON form (a NaN or negative-infinite
// timeout included; +infinity is written null, no deadline).
core::Result<std::string> exec_start_body(const core::ExecOptions& options);

// "/v1/exec/{id}{suffix}" with the id percent-encoded as one segment; InvalidArg naming
// `exec_id` for an empty id, "." or "..".
core::Result<std::string> exec_path(std::string_view exec_id, std::string_view suffix = "");

// Starts the command (after the power-off capability check when asked) and answers its
// handle: the answered id, or the one sent when the answer's is empty. Never mints an id.
boost::asio::awaitable<core::Result<ExecHandle>> start_exec(Session session, core::ExecOptions options);
// Start, then wait and ack.
boost::asio::awaitable<core::Result<ExecResult>> run_sync(Session session, core::ExecOptions options,
                                                          core::TimeSpan timeout);

boost::asio::awaitable<core::Result<ExecResult>> poll_exec(ExecHandle handle);
boost::asio::awaitable<core::Result<ExecResult>> ack_exec(ExecHandle handle);
// Polls at once and then every second (the last pause cut to the deadline) until the phase
// is not running; retryable poll failures are waited out. Never acks.
boost::asio::awaitable<core::Result<ExecResult>> wait_exec(ExecHandle handle, core::TimeSpan timeout);
// The wait, then one ack unless the record is already acked.
boost::asio::awaitable<core::Result<ExecResult>> wait_and_ack(ExecHandle handle, core::TimeSpan timeout);
// Bytes and the end of input travel in one request.
boost::asio::awaitable<core::Result<StdinAck>> write_stdin(ExecHandle handle, std::string data, bool eof);
// The same with the caller's bytes lent, not copied: they must outlive the call.
boost::asio::awaitable<core::Result<StdinAck>> write_stdin_lent(ExecHandle handle, std::string_view data, bool eof);
// The same with the bytes read in place and held until the request has ended.
boost::asio::awaitable<core::Result<StdinAck>> write_stdin_shared(ExecHandle handle, core::SharedBytes data, bool eof);
// False when the group was already gone.
boost::asio::awaitable<core::Result<bool>> kill_exec(ExecHandle handle);
// The kill of the exec `exec_id`, addressed through the session's transport.
boost::asio::awaitable<core::Result<bool>> kill_in_session(Session session, std::string exec_id);
boost::asio::awaitable<core::Result<std::vector<ProcGroup>>> list_procs(Session session);

// GET "/v1/exec/{id}/stream?offset={cursor}" with the session's credentials, the body handed
// over as it arrives; a non-2xx status is the error it classifies as.
boost::asio::awaitable<core::Result<std::unique_ptr<ChunkStream>>> open_exec_stream(ExecHandle handle,
                                                                                   std::uint64_t cursor,
                                                                                   core::TimeSpan idle_timeout);

}  // namespace tarnwick::app
