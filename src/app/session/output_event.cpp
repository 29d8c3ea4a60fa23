/*
 * Parses the records of an exec's output stream: output chunks, gaps and exits, each through the
 * JSON reader with a fixed shape. read_plain_output is a hand-written path for output records. It
 * accepts only the exact three-member object with nothing unexpected and decodes its base64
 * straight into the chunk. On any surprise it returns false rather than guess.
 */
#include "app/session/output_event.hpp"

#include <charconv>
#include <system_error>

#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

using core::json::Reader;
using core::json::RecordShape;
using core::json::required_mask;

// The order matches StreamKind: the index found by variant is cast straight to the enum, and
// stream_kind_name indexes by it.
constexpr std::string_view kKinds[] = {"stdout", "stderr"};

template <class T, class F>
std::optional<T> read_record(std::string_view data, F decode) {
  Reader r(data);
  T out{};
  // A record counts only if the reader also finishes; otherwise the answer is nullopt and the
  // reader's fault is dropped.
  if (decode(r, out) && r.finish()) return out;
  return std::nullopt;
}

bool decode_output(Reader& r, OutputRecord& o) {
  static constexpr std::string_view m[] = {"stream", "output", "offset"};
  static constexpr RecordShape s{"OutputEvent", m, required_mask("rrr"), false};
  return r.record(s, [&](std::size_t i) {
    if (i == 0) {
      std::size_t index = 0;
      if (!r.variant("stream", kKinds, index)) return false;
      o.stream = static_cast<StreamKind>(index);
      return true;
    }
    // Index 1 is output and index 2 is offset.
    return i == 1 ? r.read(o.output) : r.read(o.offset);
  });
}

bool decode_gap(Reader& r, Gap& o) {
  static constexpr std::string_view m[] = {"from", "to"};
  static constexpr RecordShape s{"GapEvent", m, required_mask("rr"), false};
  return r.record(s, [&](std::size_t i) { return core::json::read_nth(r, i, o.start, o.end); });
}

bool decode_exit(Reader& r, Exit& o) {
  static constexpr std::string_view m[] = {"exit_code", "signal", "timed_out", "truncated", "writers_may_be_alive",
                                           "offset"};
  static constexpr RecordShape s{"ExitEvent", m, required_mask("oodrrr"), false};
  return r.record(s, [&](std::size_t i) {
    return core::json::read_nth(r, i, o.exit_code, o.signal, o.timed_out, o.truncated, o.writers_may_be_alive,
                                o.offset);
  });
}

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A cursor over a record that gives up at the first thing it does not expect.
struct Plain {
  std::string_view d;
  std::size_t i = 0;

  void ws() noexcept {
    while (i < d.size() && is_ws(d[i])) ++i;
  }
  bool take(char c) noexcept {
    ws();
    if (i >= d.size() || d[i] != c) return false;
    ++i;
    return true;
  }
  // The raw text between a string's quotes. It may hold escapes; the callers only accept
  // texts that cannot (a known word, or base64 that decodes).
  bool string(std::string_view& out) noexcept {
    if (!take('"')) return false;
    // Stops at the first quote, escaped or not; the callers' checks reject any text this cuts
    // short.
    const auto close = d.find('"', i);
    if (close == std::string_view::npos) return false;
    out = d.substr(i, close - i);
    i = close + 1;
    return true;
  }
  // Digits only, without a leading zero before another digit, not followed by a fraction
  // or an exponent, in range.
  bool digits(std::uint64_t& out) noexcept {
    ws();
    const std::size_t start = i;
    while (i < d.size() && is_digit(d[i])) ++i;
    // An empty run fails, and so does a leading zero such as 007; a lone 0 passes.
    if (i == start || (d[start] == '0' && i - start > 1)) return false;
    if (i < d.size() && (d[i] == '.' || d[i] == 'e' || d[i] == 'E')) return false;
    const auto [end, ec] = std::from_chars(d.data() + start, d.data() + i, out);
    // from_chars reports a value past 2^64−1 as an error, so an offset out of range fails.
    return ec == std::errc() && end == d.data() + i;
  }
};

}  // namespace

std::string_view stream_kind_name(StreamKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

std::optional<OutputRecord> read_output_record(std::string_view data) {
  return read_record<OutputRecord>(data, decode_output);
}

std::optional<Gap> read_gap_record(std::string_view data) { return read_record<Gap>(data, decode_gap); }

std::optional<Exit> read_exit_record(std::string_view data) { return read_record<Exit>(data, decode_exit); }

bool read_plain_output(std::string_view data, OutputChunk& chunk) {
  Plain p{data};
  if (!p.take('{')) return false;
  StreamKind stream = StreamKind::Stdout;
  std::uint64_t offset = 0;
  std::string_view output;
  // Bit 1 marks stream, bit 2 offset and bit 4 output; a repeated key fails instead of overriding
  // the first.
  unsigned seen = 0;
  // Exactly three members: an unknown key, a duplicate, or a fourth member (because '}' must come
  // next) makes it fail.
  for (int member = 0; member < 3; ++member) {
    std::string_view key;
    if ((member > 0 && !p.take(',')) || !p.string(key) || !p.take(':')) return false;
    if (key == "stream" && !(seen & 1u)) {
      std::string_view word;
      if (!p.string(word)) return false;
      if (word == kKinds[0]) {
        stream = StreamKind::Stdout;
      } else if (word == kKinds[1]) {
        stream = StreamKind::Stderr;
      } else {
        return false;
      }
      seen |= 1u;
    } else if (key == "offset" && !(seen & 2u)) {
      if (!p.digits(offset)) return false;
      seen |= 2u;
    } else if (key == "output" && !(seen & 4u)) {
      if (!p.string(output)) return false;
      seen |= 4u;
    } else {
      return false;
    }
  }
  if (!p.take('}')) return false;
  p.ws();
  // Trailing white space is allowed; anything else after the object fails.
  if (p.i != data.size()) return false;
  // Base64 that decodes holds no backslash, control character or non-ASCII byte, so the
  // raw text was the string's whole value.
  if (!core::base64_decode_strict_into(output, chunk.data)) return false;
  // Stream and offset are set only after the base64 decode has succeeded.
  chunk.stream = stream;
  chunk.offset = offset;
  return true;
}

}  // namespace tarnwick::app
