#include "app/session/sse.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// In precedence order: at one position the earlier one wins.
constexpr std::array<std::string_view, 3> kTerminators = {"\r\n\r\n", "\n\n", "\r\r"};

// Parses one frame's text; appends an event when it carries data.
void dispatch(std::string_view frame, std::vector<SseEvent>& out) {
  std::string text;
  text.reserve(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    char c = frame[i];
    if (c == '\r') {
      if (i + 1 < frame.size() && frame[i + 1] == '\n') ++i;
      c = '\n';
    }
    text.push_back(c);
  }
  std::string event;
  std::string data;
  bool has_data = false;
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.front() != ':') {
      const auto colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "event") {
        event = core::utf8_lossy(value);
      } else if (name == "data") {
        if (has_data) data.push_back('\n');
        data += core::utf8_lossy(value);
        has_data = true;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (has_data) out.push_back(SseEvent{std::move(event), std::move(data)});
}

}  // namespace

core::Result<std::vector<SseEvent>> SseReader::feed(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<SseEvent> events;
  std::size_t front = 0;  // bytes of buffer_ consumed by cut frames during this call
  while (true) {
    const std::string_view live = std::string_view(buffer_).substr(front);
    const std::size_t start = scanned_ < 3 ? 0 : scanned_ - 3;
    std::size_t best = std::string_view::npos;
    std::size_t best_len = 0;
    for (const auto term : kTerminators) {
      const auto at = live.find(term, start);
      if (at < best) {
        best = at;
        best_len = term.size();
      }
    }
    if (best == std::string_view::npos) {
      scanned_ = live.size();
      break;
    }
    dispatch(live.substr(0, best), events);
    front += best + best_len;
    scanned_ = 0;
  }
  if (front > 0) buffer_.erase(0, front);
  if (buffer_.size() > kResidueCeiling) {
    const std::size_t held = buffer_.size();
    std::string().swap(buffer_);
    scanned_ = 0;
    return core::fail(core::Error::make(
        core::ErrorKind::Protocol,
        fmt::format("the event stream sent {} bytes with no frame terminator, over the {}-byte ceiling on "
                    "undelimited data. The daemon's largest frame is one 16 KiB pipe read base64-encoded, "
                    "about 24 KiB, so a residue this size means the response body is not server-sent "
                    "events \u2014 most often a proxy answering with an error page instead of the stream.",
                    held, kResidueCeiling)));
  }
  return events;
}

}  // namespace tarnwick::app
