/*
 * Reads an exec's output stream and deals its chunks to a stdout channel and a stderr channel. The
 * stream is set never to fail on a gap, because the gap policy is applied here. Under Event, gaps
 * wait in a pending list and move into the shared list, tagged with the side of the next chunk, or
 * with no side when the stream ends first. Under Error, the first gap becomes an OutputGap
 * failure. After the stream is destroyed, each side gets its own copy of any failure and then an
 * end marker, sent by a detached task. The settings helpers check the policy and idle timeout
 * before any command is started.
 */
#include "app/session/split.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;

// Answers false when the side's receiver has closed; callers then stop sending to that side.
asio::awaitable<bool> send(ByteChannel channel, ByteItem item) {
  return core::send_unless_closed(std::move(channel), std::move(item));
}

// One side's last items: the error, if any, then the end; a closed side takes neither.
// No temporaries inside the co_await expressions: g++ 12 spins for ever in such a frame
// once it completes (seen with a short-circuited condition around the await).
asio::awaitable<void> finish_side(ByteChannel channel, std::optional<core::Error> error) {
  if (error) {
    ByteItem failure(std::move(*error));
    // A failure that is not taken means the side is closed, so its end marker is skipped as well.
    const bool taken = co_await send(channel, std::move(failure));
    if (!taken) co_return;
  }
  ByteItem end{ByteEnd{}};
  co_await send(channel, std::move(end));
}

// The other side's failure is rebuilt from kind and message; a wire kind is kept when the original
// has one, so both sides see the same daemon error kind.
core::Error copy_of(const core::Error& e) {
  if (e.wire_kind()) return core::Error::from_wire(*e.wire_kind(), e.message());
  return core::Error::make(e.kind(), e.message());
}

}  // namespace

asio::awaitable<void> split_exec_output(ExecHandle handle, StreamOptions options, GapPolicy policy, ByteChannel out,
                                        ByteChannel err, std::shared_ptr<SharedGaps> gaps) {
  // Forced off so that each gap arrives as a Gap item and the policy below decides, whatever the
  // caller passed.
  options.error_on_gap = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending;
  std::optional<core::Error> failure;
  {
    OutputStream stream(std::move(handle), options);
    for (;;) {
      auto next = co_await stream.next();
      if (!next) break;
      if (!*next) {
        failure = std::move((*next).error());
        break;
      }
      auto& item = **next;
      if (auto* chunk = std::get_if<OutputChunk>(&item)) {
        // Pending gaps go to the list when the next chunk arrives, tagged with its side: a gap
        // [100, 200) followed by a stderr chunk becomes {100, 200, Stderr}.
        if (!pending.empty()) {
          // Always taken: the task that writes runs only in the process that made the list.
          core::ProcessLockGuard lock(gaps->mutex);
          if (lock) for (const auto& [s, e] : pending) gaps->list.push_back({s, e, chunk->stream});
          pending.clear();
        }
        ByteChannel& side = chunk->stream == StreamKind::Stdout ? out : err;
        ByteItem bytes(std::move(chunk->data));
        const bool taken = co_await send(side, std::move(bytes));
        // A closed receiver on either side ends the whole split; both sides still get their end
        // below.
        if (!taken) break;
      } else if (auto* gap = std::get_if<Gap>(&item)) {
        if (policy == GapPolicy::Event) {
          pending.emplace_back(gap->start, gap->end);
          continue;
        }
        // With gap [100, 200), the message names [100, 200) and offers offset 200 for resuming.
        failure = core::Error::from_wire(
            core::DaemonErrorKind::OutputGap,
            fmt::format("output bytes [{0}, {1}) are unrecoverable: the daemon evicted them before this client read "
                        "them. Resume from offset {1}, or read with the event gap policy to keep the surviving bytes "
                        "instead.",
                        gap->start, gap->end));
        break;
      } else {
        break;  // Exit: the result comes from the exec record
      }
    }
  }  // the stream (and its connection) goes first
  // Gaps with no chunk after them are recorded with no side.
  if (!pending.empty()) {
    core::ProcessLockGuard lock(gaps->mutex);
    if (lock) for (const auto& [s, e] : pending) gaps->list.push_back({s, e, std::nullopt});
  }
  auto ex = co_await asio::this_coro::executor;
  std::optional<core::Error> second;
  if (failure) second = copy_of(*failure);
  // Detached: each task owns its channel and its error, so this body returns without waiting for
  // either receiver to read.
  asio::co_spawn(ex, finish_side(out, std::move(failure)), asio::detached);
  asio::co_spawn(ex, finish_side(err, std::move(second)), asio::detached);
}

constexpr std::uint32_t kDefaultMaxReconnects = 20;
constexpr core::TimeSpan kDefaultIdleTimeout{60, 0};

core::Result<StreamOptions> stream_options(std::uint64_t offset, bool reconnect,
                                           std::optional<std::uint32_t> max_reconnects,
                                           std::optional<double> idle_timeout) {
  StreamOptions o;
  o.offset = offset;
  o.reconnect = reconnect;
  // Only a missing count takes the default; an explicit 0 stays 0.
  o.max_reconnects = max_reconnects.value_or(kDefaultMaxReconnects);
  o.idle_timeout = kDefaultIdleTimeout;
  if (idle_timeout) {
    // A value that is not a valid duration fails with the converter's error, unchanged.
    auto span = core::seconds_to_duration_checked(*idle_timeout, "");
    if (!span) return core::fail(std::move(span.error()));
    o.idle_timeout = *span;
  }
  return o;
}

core::Result<std::pair<StreamOptions, GapPolicy>> split_settings(std::uint64_t offset, bool reconnect,
                                                                 std::optional<std::uint32_t> max_reconnects,
                                                                 std::optional<double> idle_timeout,
                                                                 const std::optional<std::string>& gap_policy) {
  GapPolicy policy = GapPolicy::Error;
  // Compared byte for byte, so "Event" is rejected with InvalidArg; a missing policy stays Error.
  if (gap_policy && *gap_policy == "event") {
    policy = GapPolicy::Event;
  } else if (gap_policy && *gap_policy != "error") {
    return core::fail(core::Error::make(
        core::ErrorKind::InvalidArg,
        fmt::format("gap policy {} is not one of \"error\" or \"event\"", core::quoted(*gap_policy))));
  }
  auto options = stream_options(offset, reconnect, max_reconnects, idle_timeout);
  if (!options) return core::fail(std::move(options.error()));
  options->error_on_gap = false;
  return std::pair(std::move(*options), policy);
}

boost::asio::awaitable<core::Result<SplitStart>> start_for_split(Session session, core::ExecOptions request,
                                                                 StreamOptions options, GapPolicy policy) {
  // A failed start answers its error unchanged; the already-checked options and policy are carried
  // along for the split.
  auto started = co_await start_exec(std::move(session), std::move(request));
  if (!started) co_return core::fail(std::move(started.error()));
  co_return SplitStart{std::move(*started), options, policy};
}

}  // namespace tarnwick::app
