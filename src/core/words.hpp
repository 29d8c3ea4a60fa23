// A reader of the words of a text split at Unicode white space.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::core {

class SplitWhitespace {
 public:
  explicit SplitWhitespace(std::string_view text) noexcept : rest_(text) {}
  // The next non-empty run of non-white-space characters, or nothing at the end.
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
};

}  // namespace tarnwick::core
