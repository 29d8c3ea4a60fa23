// libFuzzer target: the event reader over arbitrary bodies cut anywhere, the strict base64
// decoder, and the quick reading of an output event. Built with clang (make fuzz), so nothing
// here may need <expected>.
//
// The first byte picks where the body is cut; fed whole and fed in those pieces, the reader
// must give the same events (or both fail at the same point); whatever the strict decoder
// accepts must be the canonical encoding of what it decoded, and decoding into a string must
// agree with it; whatever the quick reading of an output record accepts, the strict reader
// must read as the same chunk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/output_event.hpp"
#include "app/session/sse.hpp"
#include "core/text.hpp"

namespace {

using namespace tarnwick;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Fed {
  std::vector<app::SseEvent> events;
  bool failed = false;
};

Fed feed(std::string_view body, std::size_t step) {
  app::SseReader reader;
  Fed out;
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (reader.feed_into(body.substr(at, step), out.events)) {
      out.failed = true;
      return out;
    }
  }
  return out;
}

// The same in place, each feed's views read only when the next piece comes: they must last
// until then.
Fed feed_in_place(std::string_view body, std::size_t step) {
  app::SseReader reader;
  Fed out;
  std::vector<app::SseEventView> views;
  auto keep = [&] {
    for (const auto& v : views) out.events.push_back(app::SseEvent{std::string(v.event), std::string(v.data)});
    views.clear();
  };
  for (std::size_t at = 0; at < body.size(); at += step) {
    keep();
    if (reader.feed_views(body.substr(at, step), views)) {
      out.failed = true;
      return out;
    }
  }
  keep();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 7 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = feed(body, body.size() ? body.size() : 1);
  auto pieces = feed(body, step);
  auto in_place = feed_in_place(body, step);
  check(whole.failed == pieces.failed && whole.failed == in_place.failed);
  if (!whole.failed) check(whole.events == pieces.events && whole.events == in_place.events);
  for (const auto& e : whole.events) check(e.data.find('\r') == std::string::npos);

  std::string into;
  const bool decoded_into = core::base64_decode_strict_into(body, into);
  if (auto decoded = core::base64_decode_strict(body)) {
    std::string bytes(decoded->begin(), decoded->end());
    check(core::base64_encode(bytes) == body);
    check(decoded_into && into == bytes);
  } else {
    check(!decoded_into);
  }

  app::OutputChunk quick;
  if (app::read_plain_output(body, quick)) {
    auto record = app::read_output_record(body);
    check(record.has_value());
    auto bytes = core::base64_decode_strict(record->output);
    check(bytes.has_value());
    check(record->stream == quick.stream && record->offset == quick.offset &&
          std::string(bytes->begin(), bytes->end()) == quick.data);
  }
  return 0;
}
