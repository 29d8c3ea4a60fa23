// An exec's output followed live: server-sent events turned into chunks, gaps and the exit,
// with a byte cursor and bounded reconnects at it after a cut.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/ports/daemon_backend.hpp"
#include "app/session/exec.hpp"
#include "app/session/sse.hpp"

namespace tarnwick::app {

enum class StreamKind : std::uint8_t { Stdout, Stderr };
// "stdout" or "stderr".
std::string_view stream_kind_name(StreamKind kind) noexcept;

struct OutputChunk {
  StreamKind stream = StreamKind::Stdout;
  std::uint64_t offset = 0;  // in the offset space both sides share
  std::string data;
  std::uint64_t end() const noexcept { return offset + data.size(); }
  friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

struct Gap {
  std::uint64_t start = 0;  // inclusive
  std::uint64_t end = 0;    // exclusive
  std::uint64_t size() const noexcept { return end > start ? end - start : 0; }
  friend bool operator==(const Gap&, const Gap&) = default;
};

struct Exit {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  bool truncated = false;
  bool writers_may_be_alive = false;
  std::uint64_t offset = 0;  // total bytes published
  friend bool operator==(const Exit&, const Exit&) = default;
};

using OutputStreamItem = std::variant<OutputChunk, Gap, Exit>;

struct StreamOptions {
  std::uint64_t offset = 0;
  bool reconnect = true;
  std::uint32_t max_reconnects = 20;
  bool error_on_gap = false;
  core::TimeSpan idle_timeout{60, 0};
};

// One event's item; nothing for an unknown name or a record that does not read.
std::optional<core::Result<OutputStreamItem>> decode_output_event(const SseEvent& event);

// Pull-based: nothing is read between pulls. After an Exit, an answered error or (reconnect
// off) a cut, every pull answers the end.
class OutputStream {
 public:
  OutputStream(ExecHandle handle, StreamOptions options);
  // The next item or error, or nothing at the end.
  boost::asio::awaitable<std::optional<core::Result<OutputStreamItem>>> next();

  std::uint64_t cursor() const noexcept { return cursor_; }
  std::uint32_t drops() const noexcept { return drops_; }

 private:
  enum class Phase : std::uint8_t { Connect, Read, Done };
  ExecHandle handle_;
  StreamOptions options_;
  Phase phase_ = Phase::Connect;
  std::uint32_t drops_ = 0;
  std::uint64_t cursor_ = 0;
  std::unique_ptr<ChunkStream> body_;
  SseReader reader_;
  std::deque<SseEvent> queue_;
};

}  // namespace tarnwick::app
