#include "app/session/sse.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// In precedence order: at one position the earlier one wins.
constexpr std::array<std::string_view, 3> kTerminators = {"\r\n\r\n", "\n\n", "\r\r"};

// Parses one frame's text; appends an event when it carries data.
void dispatch(std::string_view frame, std::vector<SseEvent>& out) {
  std::string text;
  if (frame.find('\r') != std::string_view::npos) {
    text.reserve(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
      char c = frame[i];
      if (c == '\r') {
        if (i + 1 < frame.size() && frame[i + 1] == '\n') ++i;
        c = '\n';
      }
      text.push_back(c);
    }
    frame = text;
  }
  std::string event;
  std::string data;
  bool has_data = false;
  std::string_view rest = frame;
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

// The terminator that begins earliest at or after `from` (at one position, the first in
// precedence order) and its length; npos when there is none. One pass over the text: a
// search per terminator would scan the whole residue once per frame, which is quadratic in a
// large chunk of many frames.
std::pair<std::size_t, std::size_t> earliest_terminator(std::string_view text, std::size_t from) {
  std::size_t cr = text.find('\r', from);
  std::size_t nl = text.find('\n', from);
  while (cr != std::string_view::npos || nl != std::string_view::npos) {
    const std::size_t at = std::min(cr, nl);
    for (const auto term : kTerminators) {
      if (text.substr(at, term.size()) == term) return {at, term.size()};
    }
    if (at == cr) cr = text.find('\r', at + 1);
    if (at == nl) nl = text.find('\n', at + 1);
  }
  return {std::string_view::npos, 0};
}

}  // namespace

std::optional<std::size_t> SseReader::feed_into(std::string_view chunk, std::vector<SseEvent>& events) {
  buffer_.append(chunk);
  const std::size_t first = events.size();
  std::size_t front = 0;  // bytes of buffer_ consumed by cut frames during this call
  while (true) {
    const std::string_view live = std::string_view(buffer_).substr(front);
    const std::size_t start = scanned_ < 3 ? 0 : scanned_ - 3;
    const auto [best, best_len] = earliest_terminator(live, start);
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
    events.resize(first);
    return held;
  }
  return std::nullopt;
}

}  // namespace tarnwick::app
