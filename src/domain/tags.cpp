#include "domain/tags.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace tarnwick::domain {
namespace {

// The separators of the Zs, Zl and Zp categories.
bool is_separator(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_tag_punctuation(char32_t c) {
  return c == '_' || c == '.' || c == ':' || c == '/' || c == '=' || c == '+' || c == '-' || c == '@';
}

}  // namespace

bool matches_tag_pattern(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    // A bad sequence reads as U+FFFD, which is neither a letter, a number nor a separator.
    const char32_t c = core::next_scalar(text, pos);
    if (!(core::is_alphanumeric(c) || is_separator(c) || is_tag_punctuation(c))) return false;
  }
  return true;
}

}  // namespace tarnwick::domain
