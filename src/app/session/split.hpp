// An exec's one output stream dealt to two pipe-like sides, stdout and stderr, each holding
// one unread chunk; the gap policy applied here, since the wire cannot say which side lost
// the bytes of a gap.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/session/output_stream.hpp"
#include "core/async/channel.hpp"

namespace tarnwick::app {

enum class GapPolicy : std::uint8_t { Error, Event };

// The end of one side: what the receiver sees after its last chunk (and error, if any).
struct ByteEnd {};
using ByteItem = std::variant<std::string, core::Error, ByteEnd>;
using ByteChannel = core::Channel<ByteItem>;

struct OutputGapRecord {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<StreamKind> stream;  // the side whose output followed the gap
  friend bool operator==(const OutputGapRecord&, const OutputGapRecord&) = default;
};

struct SharedGaps {
  std::mutex mutex;
  std::vector<OutputGapRecord> list;
  std::vector<OutputGapRecord> snapshot() {
    std::lock_guard lock(mutex);
    return list;
  }
};

// The task body. Ends after an Exit, an error (sent to both sides), a cut with reconnect off,
// or a side whose receiver closed; each side then gets its end marker without the other
// waiting for it.
boost::asio::awaitable<void> split_exec_output(ExecHandle handle, StreamOptions options, GapPolicy policy,
                                               ByteChannel out, ByteChannel err, std::shared_ptr<SharedGaps> gaps);

}  // namespace tarnwick::app
