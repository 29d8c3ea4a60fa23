// An exec's output followed live: server-sent events turned into chunks, gaps and the exit,
// with a byte cursor and bounded reconnects at it after a cut.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/daemon_backend.hpp"
#include "app/session/exec.hpp"
#include "app/session/output_event.hpp"
#include "app/session/sse.hpp"

namespace tarnwick::app {

struct StreamOptions {
  std::uint64_t offset = 0;
  bool reconnect = true;
  std::uint32_t max_reconnects = 20;
  bool error_on_gap = false;
  core::TimeSpan idle_timeout{60, 0};
};

// One event's item; nothing for an unknown name or a record that does not read.
std::optional<core::Result<OutputStreamItem>> decode_output_event(SseEventView event);
inline std::optional<core::Result<OutputStreamItem>> decode_output_event(const SseEvent& event) {
  return decode_output_event(SseEventView{event.event, event.data});
}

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
  // The last chunk read, held while the queued events, which point into it (and into the
  // reader), are taken.
  std::string piece_;
  std::vector<SseEventView> queue_;
  std::size_t taken_ = 0;  // events of queue_ already decoded
};

}  // namespace tarnwick::app
