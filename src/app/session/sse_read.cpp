/*
 * Wraps the incremental event parser in a Result: feed returns the events a chunk completes, or a
 * Protocol error once the bytes held without a frame terminator pass kResidueCeiling.
 */
#include <fmt/format.h>

#include "app/session/sse.hpp"

namespace tarnwick::app {

core::Error SseReader::ceiling_error(std::size_t held) {
  return core::Error::make(
      core::ErrorKind::Protocol,
      fmt::format("the event stream sent {} bytes with no frame terminator, over the {}-byte ceiling on "
                  "undelimited data. The daemon's largest frame is one 16 KiB pipe read base64-encoded, "
                  "about 24 KiB, so a residue this size means the response body is not server-sent "
                  "events \u2014 most often a proxy answering with an error page instead of the stream.",
                  held, kResidueCeiling));
}

core::Result<std::vector<SseEvent>> SseReader::feed(std::string_view chunk) {
  std::vector<SseEvent> events;
  // Events already parsed from this chunk are dropped along with the failure.
  if (auto held = feed_into(chunk, events)) return core::fail(ceiling_error(*held));
  return events;
}

}  // namespace tarnwick::app
