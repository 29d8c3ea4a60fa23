// A small JSON tree over the strict reader, for the Sigstore documents: they nest deeply and
// are read by path, with rules of their own per member. Duplicate members are refused, so
// no reader can be shown one value while another reader trusts a second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace tarnwick::edges::sigstore {

using Bytes = std::vector<std::uint8_t>;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // A string's decoded text, or a number's literal as written.
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  const JsonValue* find(std::string_view key) const noexcept;
};

// The whole document as one value; the failure text names the fault and its place.
core::Result<JsonValue> parse_json(std::string_view doc);

// Reads members by path with the first fault kept (later reads return nothing). Paths in
// faults are written as the document nests them ("verificationMaterial.tlogEntries[0]").
class JsonFields {
 public:
  bool ok() const noexcept { return fault_.empty(); }
  const std::string& fault() const noexcept { return fault_; }
  // Records a fault (the first one wins); returns false.
  bool fail(std::string text);

  // A member that must be an object; nullptr when absent (and not required) or on a fault.
  const JsonValue* object(const JsonValue& parent, std::string_view path, std::string_view key, bool required);
  const JsonValue* array(const JsonValue& parent, std::string_view path, std::string_view key, bool required);
  std::optional<std::string> text(const JsonValue& parent, std::string_view path, std::string_view key, bool required);
  // Standard base64 with padding, as protobuf's JSON form writes bytes.
  std::optional<Bytes> bytes(const JsonValue& parent, std::string_view path, std::string_view key, bool required);
  // A non-negative int64, written as a decimal string (protobuf's form) or a JSON integer.
  std::optional<std::int64_t> int64(const JsonValue& parent, std::string_view path, std::string_view key, bool required);
  // Calls `each` with every element of a list member, each of which must be an object, and
  // the element's path; stops at the first fault.
  void each_object(const JsonValue& parent, std::string_view path, std::string_view key, bool required,
                   core::json::FnRef<void(const JsonValue&, const std::string&)> each);
  // A value that must be an object (an array element, say).
  bool is_object(const JsonValue& value, std::string_view path);

 private:
  const JsonValue* member(const JsonValue& parent, std::string_view path, std::string_view key, bool required);
  std::string fault_;
};

// "a.b" or "b" when the parent path is empty.
std::string json_path(std::string_view parent, std::string_view key);
std::string json_path(std::string_view parent, std::size_t index);

// A decimal without sign, leading zeros or other characters, within int64.
std::optional<std::int64_t> parse_int64(std::string_view digits) noexcept;

}  // namespace tarnwick::edges::sigstore
