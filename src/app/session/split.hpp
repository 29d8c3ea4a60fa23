// An exec's one output stream dealt to two pipe-like sides, stdout and stderr, each holding
// one unread chunk; the gap policy applied here, since the wire cannot say which side lost
// the bytes of a gap.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/session/exec.hpp"
#include "app/session/output_stream.hpp"
#include "core/async/channel.hpp"
#include "core/process_lock.hpp"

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

// A ProcessLock, not a std::mutex: a child of fork() reads the list of a process started in its
// parent, whose task may have been adding to it at the fork.
struct SharedGaps {
  core::ProcessLock mutex;
  std::vector<OutputGapRecord> list;
  // Nothing when a thread of the parent was changing the list at fork(): it may be half-made.
  std::optional<std::vector<OutputGapRecord>> snapshot() {
    core::ProcessLockGuard lock(mutex);
    if (!lock) return std::nullopt;
    return list;
  }
};

// The stream settings `ExecHandle.stream` and `Session.spawn` build: 20 reconnects unless given
// (0 stays 0), 60 s of idle timeout unless given, which must be a duration (InvalidArg).
core::Result<StreamOptions> stream_options(std::uint64_t offset, bool reconnect,
                                           std::optional<std::uint32_t> max_reconnects,
                                           std::optional<double> idle_timeout);

// `spawn`'s settings and gap policy: the policy is checked first, byte for byte ("error" or
// "event"; none is "error"), then the idle timeout. The stream itself never fails on a gap:
// the policy decides.
core::Result<std::pair<StreamOptions, GapPolicy>> split_settings(std::uint64_t offset, bool reconnect,
                                                                 std::optional<std::uint32_t> max_reconnects,
                                                                 std::optional<double> idle_timeout,
                                                                 const std::optional<std::string>& gap_policy);

// A started command whose output is still to be split, with the settings the split reads.
struct SplitStart {
  ExecHandle exec;
  StreamOptions options;
  GapPolicy policy = GapPolicy::Error;
};

// The start of a command to split: the split itself is spawned only once the start answered.
boost::asio::awaitable<core::Result<SplitStart>> start_for_split(Session session, core::ExecOptions request,
                                                                 StreamOptions options, GapPolicy policy);

// The task body. Ends after an Exit, an error (sent to both sides), a cut with reconnect off,
// or a side whose receiver closed; each side then gets its end marker without the other
// waiting for it.
boost::asio::awaitable<void> split_exec_output(ExecHandle handle, StreamOptions options, GapPolicy policy,
                                               ByteChannel out, ByteChannel err, std::shared_ptr<SharedGaps> gaps);

}  // namespace tarnwick::app
