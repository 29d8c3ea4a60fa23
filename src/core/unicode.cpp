/*
 * Answers Unicode property questions through ICU, and trims text at White_Space scalars decoded
 * from UTF-8.
 */
#include "core/unicode.hpp"

#include <unicode/uchar.h>

#include "core/text.hpp"

namespace tarnwick::core {

bool is_alphabetic(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) noexcept {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) noexcept {
  // start == size marks "no non-space seen yet". end follows the byte just past the last non-space
  // scalar.
  std::size_t start = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t at = pos;
    char32_t c = next_scalar(text, pos);
    if (!is_white_space(c)) {
      if (start == text.size()) start = at;
      end = pos;
    }
  }
  // Empty text, or text that is all white space, gives an empty view.
  return start < end ? text.substr(start, end - start) : std::string_view();
}

}  // namespace tarnwick::core
