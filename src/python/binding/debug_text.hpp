// The debug forms every record repr writes: texts quoted with escapes, optional values as
// Some(..) or None, booleans as true or false, lists of numbers as [1, 2, 3].
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"

namespace tarnwick::python::debug {

inline std::string text(std::string_view v) { return core::quoted(v); }
inline std::string flag(bool v) { return v ? "true" : "false"; }

template <class T>
std::string value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return flag(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return text(v);
  } else {
    return fmt::format("{}", v);
  }
}

template <class T>
std::string optional(const std::optional<T>& v) {
  return v ? "Some(" + value(*v) + ")" : std::string("None");
}

template <class T>
std::string list(const std::vector<T>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

}  // namespace tarnwick::python::debug
