// Server-sent events from an exec's output stream: one reader per HTTP response turns body
// chunks cut anywhere into complete events. What an event means is the output stream's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::app {

struct SseEvent {
  std::string event;  // the frame's last "event" value, or empty
  std::string data;   // its "data" values joined with "\n"

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseReader {
 public:
  // A residue this long is still held; one byte more without a terminator is not an event
  // stream.
  static constexpr std::size_t kResidueCeiling = 4194304;

  // The events this chunk completes, in stream order. On failure the buffer is emptied and
  // the events of this same chunk are dropped.
  core::Result<std::vector<SseEvent>> feed(std::string_view chunk);

 private:
  std::string buffer_;
  // Bytes at the front of the buffer already searched without finding a terminator.
  std::size_t scanned_ = 0;
};

}  // namespace tarnwick::app
