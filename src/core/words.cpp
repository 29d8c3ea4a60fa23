/*
 * Reads words lazily from rest_, which shrinks with each call. A bad UTF-8 sequence decodes to
 * U+FFFD and counts as part of a word.
 */
#include "core/words.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace tarnwick::core {

std::optional<std::string_view> SplitWhitespace::next() noexcept {
  std::size_t pos = 0;
  std::size_t start = rest_.size();
  // Skip leading white space.
  while (pos < rest_.size()) {
    std::size_t at = pos;
    if (!is_white_space(next_scalar(rest_, pos))) {
      start = at;
      break;
    }
  }
  // Clearing rest_ makes every later call return nothing at once.
  if (start == rest_.size()) {
    rest_ = {};
    return std::nullopt;
  }
  std::size_t end = rest_.size();
  for (pos = start; pos < rest_.size();) {
    std::size_t at = pos;
    if (is_white_space(next_scalar(rest_, pos))) {
      end = at;
      break;
    }
  }
  auto word = rest_.substr(start, end - start);
  // The white space that ended the word stays in rest_ and is skipped on the next call.
  rest_.remove_prefix(end);
  return word;
}

}  // namespace tarnwick::core
