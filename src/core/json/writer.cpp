/*
 * Serializes values into one compact JSON string: Writer appends scalars, strings and string
 * arrays to its buffer, and JsonMapWriter drives a Writer through one object, placing commas, keys
 * and colons while the caller writes each value. Faults never stop the output; they set the
 * Writer's first error and writing goes on, with null written for a non-finite number, so callers
 * check ok() once the document is done. A JsonMapWriter must be closed with end().
 */
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::core::json {

void Writer::fail(std::string what) {
  // Only the first fault is kept, so the error names the earliest problem even when later values
  // fail too.
  if (!error_) error_ = std::move(what);
}

void Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.reserve(out_.size() + text.size() + 2);
  out_.push_back('"');
  // run marks the first byte not yet copied; plain bytes are only counted, then copied in one
  // append by flush when an escape or the end is reached.
  std::size_t run = 0;
  std::size_t pos = 0;
  auto flush = [&] { out_.append(text.data() + run, pos - run); };
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      // Only well-formed UTF-8 has a JSON form; the bytes are copied unchanged.
      std::size_t at = pos;
      char32_t scalar = next_scalar(text, pos);
      // A U+FFFD result counts as a decoding failure unless it took three bytes, the length of a
      // real U+FFFD; on failure the scan resumes one byte past the start, and the bad bytes stay
      // in the pending run.
      if (scalar == 0xfffd && pos - at != 3) {
        fail(fmt::format("a text is not valid UTF-8 (byte 0x{:02x} at offset {})", c, at));
        pos = at + 1;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++pos;
      continue;
    }
    flush();
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xf]);
    }
    ++pos;
    run = pos;
  }
  flush();
  out_.push_back('"');
}

void Writer::u64(std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest uint64 or the sign and 19 digits of the smallest
  // int64, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool value) { out_ += value ? "true" : "false"; }

void Writer::f64(double value) {
  if (!std::isfinite(value)) {
    fail(fmt::format("the number {} has no JSON form", value));
    out_ += "null";
    return;
  }
  // Plain decimals for exponents from -4 to 15 and "1e+16" / "5e-324" beyond, where
  // Python's repr switches too. Below 1e16 a whole number written without a point is exactly
  // the double; beyond, padding digits with zeros would spell a different integer.
  auto d = core::shortest_digits(value);
  if (d.exponent >= -4 && d.exponent < 16) {
    out_ += core::plain_decimal(d);
    return;
  }
  // Scientific form: digits "15" with exponent -5 give 1.5e-5, digits "1" with exponent 16 give
  // 1e+16; the exponent has no leading zeros.
  if (d.negative) out_.push_back('-');
  out_.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out_.push_back('.');
    out_.append(d.digits, 1);
  }
  out_ += d.exponent < 0 ? "e-" : "e+";
  out_ += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
}

void Writer::strings(std::span<const std::string> items) {
  out_.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out_.push_back(',');
    first = false;
    string(item);
  }
  out_.push_back(']');
}

void Writer::text_map(const TextMap& map) {
  // std::map<std::string, ...> orders keys as unsigned bytes (char_traits<char>::compare).
  JsonMapWriter m(*this, map.empty());
  for (const auto& [k, v] : map) m.text(k, v);
  m.end();
}

JsonMapWriter::JsonMapWriter(Writer& w, bool empty) : w_(w), state_(empty ? State::Empty : State::First) {
  w_.raw('{');
  if (empty) w_.raw('}');
}

void JsonMapWriter::key(std::string_view key) {
  if (state_ == State::Empty) {
    w_.fail(fmt::format("the member {} was written into an object opened empty", quoted(key)));
    return;
  }
  if (state_ != State::First) w_.raw(',');
  w_.string(key);
  w_.raw(':');
  state_ = State::Rest;
}

void JsonMapWriter::text(std::string_view k, std::string_view value) {
  key(k);
  w_.string(value);
}

void JsonMapWriter::opt_text(std::string_view k, const std::optional<std::string>& value) {
  if (value) text(k, std::string_view(*value));
}

void JsonMapWriter::u64(std::string_view k, std::uint64_t value) {
  key(k);
  w_.u64(value);
}

void JsonMapWriter::opt_u64(std::string_view k, const std::optional<std::uint64_t>& value) {
  if (value) u64(k, *value);
}

void JsonMapWriter::boolean(std::string_view k, bool value) {
  key(k);
  w_.boolean(value);
}

void JsonMapWriter::strings(std::string_view k, std::span<const std::string> items) {
  key(k);
  w_.strings(items);
}

void JsonMapWriter::opt_strings(std::string_view k, const std::optional<std::vector<std::string>>& items) {
  if (items) strings(k, std::span<const std::string>(*items));
}

void JsonMapWriter::text_map(std::string_view k, const TextMap& map) {
  key(k);
  w_.text_map(map);
}

void JsonMapWriter::opt_text_map(std::string_view k, const std::optional<TextMap>& map) {
  if (map) text_map(k, *map);
}

void JsonMapWriter::end() {
  if (state_ != State::Empty) w_.raw('}');
}

}  // namespace tarnwick::core::json
