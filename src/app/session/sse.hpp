// Server-sent events from an exec's output stream: one reader per HTTP response turns body
// chunks cut anywhere into complete events. What an event means is the output stream's.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/result.hpp"

namespace tarnwick::app {

struct SseEvent {
  std::string event;  // the frame's last "event" value, or empty
  std::string data;   // its "data" values joined with "\n"

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// An event read in place: its texts point into the chunk it came from or into the reader's
// own storage, and stay valid until the reader is fed again (the chunk must live that long).
struct SseEventView {
  std::string_view event;
  std::string_view data;
};

class SseReader {
 public:
  // A residue this long is still held; one byte more without a terminator is not an event
  // stream.
  static constexpr std::size_t kResidueCeiling = 4194304;

#if TARNWICK_HAS_EXPECTED
  // The events this chunk completes, in stream order. On failure the buffer is emptied and
  // the events of this same chunk are dropped.
  core::Result<std::vector<SseEvent>> feed(std::string_view chunk);
  // The failure of a residue of `held` bytes over the ceiling.
  static core::Error ceiling_error(std::size_t held);
#endif
  // The same without the error: appends the completed events, or (over the ceiling) empties
  // the buffer, appends nothing and answers the residue's length.
  std::optional<std::size_t> feed_into(std::string_view chunk, std::vector<SseEvent>& events);
  // As feed_into, the events appended as views. Only a frame's unterminated tail is copied
  // (into the residue); a frame whose lines need rewriting (line ends, several data lines,
  // invalid UTF-8) is rewritten into the reader's storage.
  std::optional<std::size_t> feed_views(std::string_view chunk, std::vector<SseEventView>& events);

 private:
  // Parses one frame's text (`has_cr`: it holds a "\r"); appends an event when it carries data.
  void dispatch(std::string_view frame, bool has_cr, std::vector<SseEventView>& out);
  // Over the ceiling: empties the residue, drops the events of this feed, answers the length.
  std::optional<std::size_t> check_ceiling(std::size_t first, std::vector<SseEventView>& events);
  // An empty text in the reader's storage, valid until the next feed.
  std::string& store();

  // Body bytes after the last terminator, all searched without finding one.
  std::string residue_;
  // The frame that began in an earlier chunk and ended in this one, kept for its views.
  std::string spanned_;
  // Rewritten texts of this feed; a deque, so that adding one leaves the others in place.
  std::deque<std::string> stored_;
  std::size_t used_ = 0;  // entries of stored_ in use since the last feed
};

}  // namespace tarnwick::app
