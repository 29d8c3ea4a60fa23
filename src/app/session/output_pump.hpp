// The pump behind `ExecHandle.stream`: one exec's output items forwarded, in order, into a
// channel of capacity one that a Python iterator reads.
#pragma once

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/session/output_stream.hpp"
#include "core/async/channel.hpp"

namespace tarnwick::app {

// What the reader sees after the last item (and the error, if any).
struct OutputEnd {};
using OutputMessage = std::variant<OutputStreamItem, core::Error, OutputEnd>;
using OutputChannel = core::Channel<OutputMessage>;

inline bool is_output_end(const OutputMessage& m) { return std::holds_alternative<OutputEnd>(m); }

// The task body: every item of the stream, then the error that ended it, if any, then the
// end. It stops after an `Exit`, an error, a cut with reconnect off, or a send the closed
// receiving side refused (the exec runs on); the connection is dropped before the end is
// sent.
boost::asio::awaitable<void> pump_exec_output(ExecHandle handle, StreamOptions options, OutputChannel out);

}  // namespace tarnwick::app
