/*
 * Renders a JsonValue tree as compact JSON text. dump starts an empty buffer, and dump_into walks
 * the variant recursively, appending each value in place. dump_string quotes both string values
 * and object keys.
 */
#include "domain/json_value.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::domain {
namespace {

void dump_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

// A linear scan in insertion order: with duplicate keys the first match wins, and a non-object
// always gives nullptr.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  if (auto o = as_object())
    for (auto& [k, v] : *o)
      if (k == key) return &v;
  return nullptr;
}

std::string JsonValue::dump() const {
  std::string out;
  dump_into(out);
  return out;
}

void JsonValue::dump_into(std::string& out) const {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += core::float_debug(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          dump_string(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            x[i].dump_into(out);
          }
          out += ']';
        } else {
          // This last branch covers Object, the only alternative left, and writes members in their
          // stored order.
          out += '{';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            dump_string(out, x[i].first);
            out += ':';
            x[i].second.dump_into(out);
          }
          out += '}';
        }
      },
      v_);
}

}  // namespace tarnwick::domain
