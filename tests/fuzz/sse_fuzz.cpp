// libFuzzer target: the event reader over arbitrary bodies cut anywhere, and the strict base64
// decoder. Built with clang (make fuzz), so nothing here may need <expected>.
//
// The first byte picks where the body is cut; fed whole and fed in those pieces, the reader
// must give the same events (or both fail at the same point); whatever the strict decoder
// accepts must be the canonical encoding of what it decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 7 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = feed(body, body.size() ? body.size() : 1);
  auto pieces = feed(body, step);
  check(whole.failed == pieces.failed);
  if (!whole.failed) check(whole.events == pieces.events);
  for (const auto& e : whole.events) check(e.data.find('\r') == std::string::npos);

  if (auto decoded = core::base64_decode_strict(body)) {
    std::string bytes(decoded->begin(), decoded->end());
    check(core::base64_encode(bytes) == body);
  }
  return 0;
}
