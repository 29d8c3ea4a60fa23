// The character rule that tag keys and values share.
#pragma once

#include <string_view>

namespace tarnwick::domain {

// True when every character is a letter, a number, a space/line/paragraph separator, or one
// of `_ . : / = + - @`; the empty text passes.
bool matches_tag_pattern(std::string_view text) noexcept;

}  // namespace tarnwick::domain
