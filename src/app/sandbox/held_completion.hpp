// `Session.run_to_completion` on a session held the way a Python `Session` holds it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/held_session.hpp"
#include "app/session/completion.hpp"
#include "core/exec_options.hpp"

namespace tarnwick::app {

// The start under the holder's rule (a sandbox-held session keeps the sandbox lock only until
// the start has answered), then the run to its one result holding no lock, on the started
// exec's own transport.
boost::asio::awaitable<core::Result<ExecResult>> run_to_completion_held(SessionHolder holder,
                                                                        core::ExecOptions request,
                                                                        CompletionOptions options, OutputSink sink);

}  // namespace tarnwick::app
