// Running a started command to exactly one result: its output streamed to an optional
// consumer, one ack at its exit, a wait and ack otherwise, and past a client deadline a kill,
// a grace period and, failing all, a synthesized result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/session/output_stream.hpp"

namespace tarnwick::app {

struct CompletionOptions {
  core::TimeSpan deadline{28800, 0};
  StreamOptions stream{0, true, 20, false, core::TimeSpan{60, 0}};
  core::TimeSpan client_grace{60, 0};
};

// The settings of a run to completion: the grace checked first, then `timeout_sec`; the
// deadline their sum (saturating), or 28800 s (the VM's longest life) without `timeout_sec`.
// The stream keeps delivering after a gap. InvalidArg when either is not a duration.
core::Result<CompletionOptions> run_to_completion_options(std::optional<double> timeout_sec, double client_grace_sec);

// Takes one chunk; answers true to go on, false when the consumer failed. Awaited before the
// next item is read.
using OutputSink = std::function<boost::asio::awaitable<bool>(OutputChunk)>;

boost::asio::awaitable<core::Result<ExecResult>> run_to_completion(ExecHandle handle, CompletionOptions options,
                                                                   OutputSink on_output);

// Wait and ack until the instant; retryable failures retried a second apart, the last one
// named in "exec {} was not acknowledged before the deadline; the last attempt failed: {}".
boost::asio::awaitable<core::Result<ExecResult>> ack_by_deadline(ExecHandle handle, core::TimeSpan deadline);

// The kill, then the grace period's wait and ack; never an error: the result is collected
// or synthesized, and carries the client report.
boost::asio::awaitable<ExecResult> kill_and_collect(ExecHandle handle, CompletionOptions options);

// What Python shows of a result: derived values and notes.
struct AssembledExecResult {
  ExecResult record;
  bool done = false;
  bool ok = false;
  std::optional<std::int32_t> posix_exit_code;
  bool synthesized = false;
  std::vector<std::string> notes;
};
AssembledExecResult assemble_exec_result(ExecResult record);

}  // namespace tarnwick::app
