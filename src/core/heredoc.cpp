/*
 * Scans whitespace-separated words for the next here-document opener. An opener is a word starting
 * with "<<" but not "<<<", with an optional "-" asking for tab stripping. Its delimiter may be
 * wrapped in matching quotes and must begin with an ASCII letter or underscore, followed by
 * underscores or alphanumeric scalars. Each call resumes wherever the word iterator stopped.
 */
#include "core/heredoc.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace tarnwick::core {
namespace {

std::string_view strip_quotes(std::string_view s) {
  // Only a pair of the same quote character is stripped; a mixed pair stays and then fails the
  // delimiter check.
  for (char q : {'"', '\''}) {
    if (s.size() >= 2 && s.front() == q && s.back() == q) return s.substr(1, s.size() - 2);
  }
  return s;
}

bool is_delimiter(std::string_view d) {
  if (d.empty()) return false;
  char first = d.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return false;
  for (std::size_t pos = 1; pos < d.size();) {
    char32_t c = next_scalar(d, pos);
    if (c != U'_' && !is_alphanumeric(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<HeredocOpener> next_heredoc_delimiter(SplitWhitespace& words) {
  while (auto word = words.next()) {
    std::string_view w = *word;
    if (!w.starts_with("<<")) continue;
    w.remove_prefix(2);
    if (w.starts_with('<')) continue;  // a here-string
    bool strip_tabs = w.starts_with('-');
    if (strip_tabs) w.remove_prefix(1);
    auto d = strip_quotes(w);
    // A bare "<<" gives an empty delimiter and is skipped, and a delimiter in the following word
    // is not recognised, since that word lacks the "<<" prefix.
    if (is_delimiter(d)) return HeredocOpener{std::string(d), strip_tabs};
  }
  return std::nullopt;
}

}  // namespace tarnwick::core
