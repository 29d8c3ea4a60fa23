#include "app/session/sse.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/text.hpp"

namespace tarnwick::app {
namespace {

constexpr auto npos = std::string_view::npos;

// In precedence order: at one position the earlier one wins.
constexpr std::array<std::string_view, 3> kTerminators = {"\r\n\r\n", "\n\n", "\r\r"};

struct Cut {
  std::size_t at = npos;  // where the terminator begins; npos when there is none
  std::size_t length = 0;
  bool cr_before = false;  // a "\r" lies between the search's start and the terminator
};

// Terminators of one text left to right, however many frames it holds: the next "\r" and
// "\n" are remembered between searches, so each byte is looked at once (a search per
// terminator from each frame's start would be quadratic in a chunk of many frames).
class TerminatorScan {
 public:
  explicit TerminatorScan(std::string_view text) : text_(text), cr_(text.find('\r')), nl_(text.find('\n')) {}

  // The terminator that begins earliest at or after `from`; at one position, the first in
  // precedence order.
  Cut next(std::size_t from) {
    // A remembered position at or after `from` is still the next one: nothing lies between.
    if (cr_ < from) cr_ = text_.find('\r', from);
    if (nl_ < from) nl_ = text_.find('\n', from);
    const std::size_t first_cr = cr_;
    while (cr_ != npos || nl_ != npos) {
      const std::size_t at = std::min(cr_, nl_);
      for (const auto term : kTerminators) {
        if (text_.substr(at, term.size()) == term) return Cut{at, term.size(), first_cr < at};
      }
      if (at == cr_) cr_ = text_.find('\r', at + 1);
      if (at == nl_) nl_ = text_.find('\n', at + 1);
    }
    return Cut{npos, 0, first_cr != npos};
  }

 private:
  std::string_view text_;
  std::size_t cr_;  // the next "\r" at or after the last search's start, or npos
  std::size_t nl_;
};

}  // namespace

std::string& SseReader::store() {
  if (used_ == stored_.size()) stored_.emplace_back();
  std::string& text = stored_[used_++];
  text.clear();
  return text;
}

void SseReader::dispatch(std::string_view frame, bool has_cr, std::vector<SseEventView>& out) {
  // Line ends become "\n": "\r\n" as one, a lone "\r" as one.
  if (has_cr) {
    std::string& text = store();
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
  // A value as text: itself when it is valid UTF-8, else a copy with replacement characters.
  auto text_of = [this](std::string_view value) -> std::string_view {
    if (core::utf8_valid(value)) return value;
    return store() = core::utf8_lossy(value);
  };
  std::string_view event;
  std::string_view data;
  std::string* joined = nullptr;  // the data lines joined, once there is a second one
  bool has_data = false;
  std::string_view rest = frame;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.front() != ':') {
      const auto colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      std::string_view value = colon == npos ? std::string_view{} : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "event") {
        event = text_of(value);
      } else if (name == "data") {
        value = text_of(value);
        if (!has_data) {
          data = value;
          has_data = true;
        } else {
          if (!joined) {
            joined = &store();
            joined->assign(data);
          }
          joined->push_back('\n');
          joined->append(value);
          data = *joined;
        }
      }
    }
    if (nl == npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (has_data) out.push_back(SseEventView{event, data});
}

std::optional<std::size_t> SseReader::feed_views(std::string_view chunk, std::vector<SseEventView>& events) {
  // The views handed out by the last feed are spent.
  used_ = 0;
  spanned_.clear();
  const std::size_t first = events.size();
  TerminatorScan scan(chunk);
  std::size_t from = 0;  // the start of the chunk's bytes not yet cut into frames
  if (!residue_.empty()) {
    // The residue was searched to its end without a terminator, so the one that closes its
    // frame begins in its last three bytes or in this chunk.
    const std::size_t tail = std::min<std::size_t>(residue_.size(), 3);
    const std::size_t head = std::min<std::size_t>(chunk.size(), 3);
    char seam[6];
    std::memcpy(seam, residue_.data() + residue_.size() - tail, tail);
    std::memcpy(seam + tail, chunk.data(), head);
    const Cut across = TerminatorScan(std::string_view(seam, tail + head)).next(0);
    if (across.at < tail) {
      residue_.resize(residue_.size() - tail + across.at);
      from = across.at + across.length - tail;
    } else {
      const Cut cut = scan.next(0);
      if (cut.at == npos) {
        residue_.append(chunk);
        return check_ceiling(first, events);
      }
      residue_.append(chunk.substr(0, cut.at));
      from = cut.at + cut.length;
    }
    // The frame is whole in the residue; it stays there, for its views, until the next feed.
    spanned_.swap(residue_);
    dispatch(spanned_, spanned_.find('\r') != npos, events);
  }
  for (;;) {
    const Cut cut = scan.next(from);
    if (cut.at == npos) break;
    dispatch(chunk.substr(from, cut.at - from), cut.cr_before, events);
    from = cut.at + cut.length;
  }
  residue_.assign(chunk.substr(from));
  return check_ceiling(first, events);
}

std::optional<std::size_t> SseReader::check_ceiling(std::size_t first, std::vector<SseEventView>& events) {
  if (residue_.size() <= kResidueCeiling) return std::nullopt;
  const std::size_t held = residue_.size();
  std::string().swap(residue_);
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(first), events.end());
  return held;
}

std::optional<std::size_t> SseReader::feed_into(std::string_view chunk, std::vector<SseEvent>& events) {
  std::vector<SseEventView> views;
  if (auto held = feed_views(chunk, views)) return held;
  for (const auto& v : views) events.push_back(SseEvent{std::string(v.event), std::string(v.data)});
  return std::nullopt;
}

}  // namespace tarnwick::app
