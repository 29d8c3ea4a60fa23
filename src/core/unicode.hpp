// Unicode character properties the checks need (backed by ICU).
#pragma once

#include <string_view>

namespace tarnwick::core {

// The Alphabetic property.
bool is_alphabetic(char32_t c) noexcept;
// General category Nd, Nl or No.
bool is_numeric(char32_t c) noexcept;
inline bool is_alphanumeric(char32_t c) noexcept { return is_alphabetic(c) || is_numeric(c); }
// The White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing White_Space characters (decoded as UTF-8; a bad
// sequence is not white space).
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tarnwick::core
