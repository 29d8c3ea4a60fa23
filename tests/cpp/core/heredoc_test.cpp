/*
 * Tests the heredoc opener scan: next_heredoc_delimiter takes words from a SplitWhitespace and
 * returns the next word that opens a heredoc, giving its delimiter and whether "<<-" was used. It
 * returns nullopt once the words run out. Words that are not valid openers are skipped and do not
 * end the scan.
 */
#include "core/heredoc.hpp"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

// Answers only the first opener on the line.
std::optional<HeredocOpener> first(std::string_view line) {
  SplitWhitespace words(line);
  return next_heredoc_delimiter(words);
}

TEST(Heredoc, Openers) {
  struct Row {
    const char* line;
    std::optional<HeredocOpener> want;
  } rows[] = {
      {"RUN <<EOF", HeredocOpener{"EOF", false}},
      {"RUN <<-\"EOF\"", HeredocOpener{"EOF", true}},
      {"RUN <<'END_1'", HeredocOpener{"END_1", false}},
      {"RUN <<-'x'", HeredocOpener{"x", true}},
      {"RUN <<_", HeredocOpener{"_", false}},
      {"RUN <<Eé9", HeredocOpener{"Eé9", false}},  // later characters may be of any alphabet
      {"RUN <<E٣", HeredocOpener{"E٣", false}},
      {"RUN cat <<<EOF", std::nullopt},  // a here-string
      {"RUN <<1x", std::nullopt},
      {"RUN <<éx", std::nullopt},  // the first must be an ASCII letter or "_"
      {"RUN <<", std::nullopt},
      {"RUN <<-", std::nullopt},
      {"RUN <<\"\"", std::nullopt},
      {"RUN <<\"EOF'", std::nullopt},
      {"RUN <<E-F", std::nullopt},
      {"RUN <<--EOF", std::nullopt},
      {"RUN <<\"", std::nullopt},
      {"RUN echo hi", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(first(r.line), r.want) << r.line;
}

TEST(Heredoc, SkipsBadWordsAndFindsEachOpenerInOrder) {
  // U+00A0 counts as whitespace, so "<<-A" stands alone. "<<1x" and "<<<s" are passed over, and
  // once the last opener is taken, every further call stays nullopt.
  SplitWhitespace words("RUN <<1x cat <<<s <<-A\u00a0 x <<\"B\" > f");
  EXPECT_EQ(next_heredoc_delimiter(words), (HeredocOpener{"A", true}));
  EXPECT_EQ(next_heredoc_delimiter(words), (HeredocOpener{"B", false}));
  EXPECT_EQ(next_heredoc_delimiter(words), std::nullopt);
  EXPECT_EQ(next_heredoc_delimiter(words), std::nullopt);
}

TEST(SplitWhitespace, UnicodeWhiteSpace) {
  SplitWhitespace w(" \ta\u3000b\n\n c ");
  EXPECT_EQ(w.next(), "a");
  EXPECT_EQ(w.next(), "b");
  EXPECT_EQ(w.next(), "c");
  EXPECT_EQ(w.next(), std::nullopt);
  SplitWhitespace empty("  \n");
  EXPECT_EQ(empty.next(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::core
