/*
 * Builds an in-memory tree from one JSON document through the strict reader, then reads typed
 * members from it by dotted path. parse_json calls read_tree recursively and also requires the
 * reader to finish, so nothing may follow the value. Object members keep document order, and a
 * repeated key is refused. JsonFields holds the first fault only. Each of its readers goes through
 * member or is_object, which return nothing once a fault is set, so callers can chain many reads
 * and check ok() once at the end. json_path writes the paths used in fault texts, and parse_int64
 * backs the int64 reader.
 */
#include "edges/sigstore/json_tree.hpp"

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace tarnwick::edges::sigstore {

namespace {

// Every parse fault becomes a Protocol-kind error, which is the error parse_json returns.
core::Error json_error(std::string text) { return core::Error::make(core::ErrorKind::Protocol, std::move(text)); }

// Picks the value's kind from its first byte at the reader's next offset and fills `out` in place.
// A false return leaves the reason in the reader's fault.
bool read_tree(core::json::Reader& r, JsonValue& out) {
  std::size_t at = r.next_offset();
  std::string_view doc = r.document();
  if (at >= doc.size()) return r.fail("EOF while parsing a value", at);
  switch (doc[at]) {
    case '{':
      out.kind = JsonValue::Kind::Object;
      // Each key is checked against all earlier members by linear search. The new member is
      // appended before recursing, and the reference to back() stays valid because the recursion
      // only writes into that member's own vectors, never into out.members.
      return r.object("an object", [&](std::string_view key, std::size_t key_at) {
        if (out.find(key) != nullptr) return r.fail(fmt::format("duplicate field `{}`", key), key_at);
        out.members.emplace_back(std::string(key), JsonValue{});
        return read_tree(r, out.members.back().second);
      });
    case '[':
      out.kind = JsonValue::Kind::Array;
      return r.list([&] {
        out.items.emplace_back();
        return read_tree(r, out.items.back());
      });
    case '"':
      out.kind = JsonValue::Kind::String;
      return r.read(out.text);
    case 't':
    case 'f':
      out.kind = JsonValue::Kind::Bool;
      return r.read(out.boolean);
    case 'n':
      out.kind = JsonValue::Kind::Null;
      // A null counts only if it was taken and the reader has not failed.
      return r.take_null() && !r.failed();
    // Any other first byte is read as a number. skip consumes one value and hands back its raw
    // text. The leading-character test refuses values that begin with neither '-' nor a digit.
    default: {
      out.kind = JsonValue::Kind::Number;
      std::string_view raw;
      if (!r.skip(&raw)) return false;
      if (raw.empty() || !(raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'))) {
        return r.fail("expected value", at);
      }
      // The literal is kept as written and not converted, so int64 can apply its own digit rules
      // to it later.
      out.text = std::string(raw);
      return true;
    }
  }
}

// Phrases used in type-mismatch faults. The final return covers values outside the enum.
std::string_view kind_name(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "a boolean";
    case JsonValue::Kind::Number: return "a number";
    case JsonValue::Kind::String: return "a string";
    case JsonValue::Kind::Array: return "a list";
    case JsonValue::Kind::Object: return "an object";
  }
  return "a value";
}

}  // namespace

// Linear search returning the first match. Trees built by parse_json never hold two members with
// the same key.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

core::Result<JsonValue> parse_json(std::string_view doc) {
  core::json::Reader r(doc);
  JsonValue value;
  // The value parsing alone is not enough: finish must also succeed, so trailing content makes the
  // whole parse fail with the reader's fault text.
  if (!read_tree(r, value) || !r.finish()) return core::fail(json_error(r.fault().text()));
  return value;
}

// For example, ("spec", "data") gives "spec.data" and ("", "kind") gives "kind", so top-level
// members get no leading dot.
std::string json_path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// For example, ("spec.signatures", 0) gives "spec.signatures[0]".
std::string json_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

// Capping at 19 digits keeps the unsigned accumulator from overflowing, since nineteen nines is
// below 2^64. The INT64_MAX test then refuses values such as "9223372036854775808". "0" is
// accepted; "007", "-1" and "" are refused.
std::optional<std::int64_t> parse_int64(std::string_view digits) noexcept {
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Later faults are dropped. Always returns false, so callers can write `return f.fail(...)`.
bool JsonFields::fail(std::string text) {
  if (fault_.empty()) fault_ = std::move(text);
  return false;
}

// A null member counts as absent. An optional null yields nullptr with no fault; a required one is
// reported as missing.
const JsonValue* JsonFields::member(const JsonValue& parent, std::string_view path, std::string_view key,
                                    bool required) {
  if (!ok()) return nullptr;
  const JsonValue* value = parent.find(key);
  if (value == nullptr || value->kind == JsonValue::Kind::Null) {
    if (required) fail(fmt::format("missing field `{}`", json_path(path, key)));
    return nullptr;
  }
  return value;
}

bool JsonFields::is_object(const JsonValue& value, std::string_view path) {
  if (!ok()) return false;
  if (value.kind == JsonValue::Kind::Object) return true;
  return fail(fmt::format("`{}` is {}, expected an object", path, kind_name(value.kind)));
}

const JsonValue* JsonFields::object(const JsonValue& parent, std::string_view path, std::string_view key,
                                    bool required) {
  const JsonValue* value = member(parent, path, key, required);
  // The type check reports the member's full path, not the parent's.
  if (value == nullptr || !is_object(*value, json_path(path, key))) return nullptr;
  return value;
}

const JsonValue* JsonFields::array(const JsonValue& parent, std::string_view path, std::string_view key,
                                   bool required) {
  const JsonValue* value = member(parent, path, key, required);
  if (value == nullptr) return nullptr;
  if (value->kind != JsonValue::Kind::Array) {
    fail(fmt::format("`{}` is {}, expected a list", json_path(path, key), kind_name(value->kind)));
    return nullptr;
  }
  return value;
}

void JsonFields::each_object(const JsonValue& parent, std::string_view path, std::string_view key, bool required,
                             core::json::FnRef<void(const JsonValue&, const std::string&)> each) {
  const JsonValue* list = array(parent, path, key, required);
  if (list == nullptr) return;
  std::string list_path = json_path(path, key);
  // The loop also stops on a fault raised inside `each`, and a non-object element ends it at that
  // index.
  for (std::size_t i = 0; i < list->items.size() && ok(); ++i) {
    std::string item_path = json_path(list_path, i);
    if (!is_object(list->items[i], item_path)) return;
    each(list->items[i], item_path);
  }
}

std::optional<std::string> JsonFields::text(const JsonValue& parent, std::string_view path, std::string_view key,
                                            bool required) {
  const JsonValue* value = member(parent, path, key, required);
  if (value == nullptr) return std::nullopt;
  if (value->kind != JsonValue::Kind::String) {
    fail(fmt::format("`{}` is {}, expected a string", json_path(path, key), kind_name(value->kind)));
    return std::nullopt;
  }
  return value->text;
}

std::optional<Bytes> JsonFields::bytes(const JsonValue& parent, std::string_view path, std::string_view key,
                                       bool required) {
  // A missing or non-string member fails inside text, and that fault stands.
  auto encoded = text(parent, path, key, required);
  if (!encoded) return std::nullopt;
  auto decoded = core::base64_decode_strict(*encoded);
  if (!decoded) {
    fail(fmt::format("`{}` is not standard base64", json_path(path, key)));
    return std::nullopt;
  }
  return decoded;
}

std::optional<std::int64_t> JsonFields::int64(const JsonValue& parent, std::string_view path, std::string_view key,
                                              bool required) {
  const JsonValue* value = member(parent, path, key, required);
  if (value == nullptr) return std::nullopt;
  std::optional<std::int64_t> parsed;
  // Strings (protobuf's form) and number literals both go through parse_int64. So "1e3", "-5" or
  // "1.0" fail, and any other kind leaves parsed empty and fails too.
  if (value->kind == JsonValue::Kind::String || value->kind == JsonValue::Kind::Number) parsed = parse_int64(value->text);
  if (!parsed) fail(fmt::format("`{}` is not a non-negative 64-bit integer", json_path(path, key)));
  return parsed;
}

}  // namespace tarnwick::edges::sigstore
