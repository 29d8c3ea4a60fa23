// Texts cut at Unicode white space: trimming, and a reader of the words between.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::core {

// The text without leading and trailing Unicode white space (the White_Space property).
std::string_view trim_white_space(std::string_view text) noexcept;

class SplitWhitespace {
 public:
  explicit SplitWhitespace(std::string_view text) noexcept : rest_(text) {}
  // The next non-empty run of non-white-space characters, or nothing at the end.
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
};

}  // namespace tarnwick::core
