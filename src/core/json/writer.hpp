// The compact JSON writer of every request body: no white space, strings escaped the one
// way the service expects, maps in byte order of their keys, absent members left out.
// Free of <expected> like the reader, so the fuzz target can round-trip through both.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"

namespace tarnwick::core::json {

// One document being written. A value that has no JSON form (text that is not UTF-8, a
// float that is not finite) records the writer's error; the first error is kept and the
// body must not be sent.
class Writer {
 public:
  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }
  bool ok() const noexcept { return !error_.has_value(); }
  const std::optional<std::string>& error() const noexcept { return error_; }

  // A JSON string: quotation mark and backslash escaped, \b \t \n \f \r, every other
  // control character as \u00xx in lower-case hex, everything else (slash, DEL and
  // non-ASCII included) as it is.
  void string(std::string_view text);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void boolean(bool value);
  // Shortest digits that read back to the same double.
  void f64(double value);
  // A JSON array of strings in order.
  void strings(std::span<const std::string> items);
  // A JSON object of the map's entries in ascending byte order of the keys.
  void text_map(const TextMap& map);

  void raw(char c) { out_.push_back(c); }
  void fail(std::string what);

 private:
  std::string out_;
  std::optional<std::string> error_;
};

// The writer of one JSON object inside a document.
class JsonMapWriter {
 public:
  // Empty: opened with no members and already closed ("{}"); First: no member written
  // yet; Rest: at least one member written.
  enum class State : std::uint8_t { Empty, First, Rest };

  // Opens an object; with `empty` it writes "{}" at once and takes no members.
  explicit JsonMapWriter(Writer& w, bool empty = false);

  // A comma unless this is the first member, the key as a JSON string, then the colon;
  // the caller writes the value next.
  void key(std::string_view key);

  // Members of the shared shapes; the opt_ forms leave an absent value out entirely.
  void text(std::string_view k, std::string_view value);
  void opt_text(std::string_view k, const std::optional<std::string>& value);
  void u64(std::string_view k, std::uint64_t value);
  void opt_u64(std::string_view k, const std::optional<std::uint64_t>& value);
  void boolean(std::string_view k, bool value);
  void strings(std::string_view k, std::span<const std::string> items);
  void opt_strings(std::string_view k, const std::optional<std::vector<std::string>>& items);
  void text_map(std::string_view k, const TextMap& map);
  void opt_text_map(std::string_view k, const std::optional<TextMap>& map);

  // Closes the object (nothing to write when it was opened empty).
  void end();
  State state() const noexcept { return state_; }
  Writer& writer() noexcept { return w_; }

 private:
  Writer& w_;
  State state_;
};

}  // namespace tarnwick::core::json
