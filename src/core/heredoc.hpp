// Finding here-document openers among the words of a Dockerfile line.
#pragma once

#include <optional>
#include <string>

#include "core/words.hpp"

namespace tarnwick::core {

struct HeredocOpener {
  std::string delimiter;
  // "<<-": the body's leading tabs are stripped.
  bool strip_tabs = false;
  friend bool operator==(const HeredocOpener&, const HeredocOpener&) = default;
};

// The next word among `words` that opens a here-document ("<<EOF", "<<-'EOF'", not the
// here-string "<<<"), consuming the words up to and including it; nothing when none is
// left. Words whose delimiter is not an identifier are skipped.
std::optional<HeredocOpener> next_heredoc_delimiter(SplitWhitespace& words);

}  // namespace tarnwick::core
