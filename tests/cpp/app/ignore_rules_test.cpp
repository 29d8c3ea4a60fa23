// The build context's ignore language: cleaning, tokenising and matching, as a table.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ignore/rules.hpp"

namespace tarnwick::app::ignore {
namespace {

// Parses the text, fails the test on any refusal, and returns the patterns so table rows stay one
// line each.
std::vector<IgnorePattern> rules(std::string_view text) {
  auto parsed = parse_ignore_file(text);
  EXPECT_FALSE(parsed.refusal) << text << ": " << parsed.refusal.value_or("");
  return parsed.patterns;
}

// Cleaning is lexical. A leading "/" is dropped, and ".." above the root stays at the root, so
// "/../x" becomes "x". A relative pattern keeps the ".." it cannot resolve, so "a/../../x" becomes
// "../x". A lone "/" stays itself, "./" becomes ".", and trailing slashes, repeated slashes and
// "." segments are removed.
TEST(IgnoreRules, CleaningBeforeTokenising) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row& r : std::initializer_list<Row>{{"/foo/../bar", "bar"},
                                                 {"bar", "bar"},
                                                 {"/../x", "x"},
                                                 {"../x", "../x"},
                                                 {"a/../../x", "../x"},
                                                 {"./", "."},
                                                 {".", "."},
                                                 {"/", "/"},
                                                 {"build/", "build"},
                                                 {"a//b/./c", "a/b/c"},
                                                 {"../../a", "../../a"}}) {
    EXPECT_EQ(clean_pattern(r.in), r.out) << r.in;
  }
}

TEST(IgnoreRules, ExclusionTable) {
  struct Row {
    const char* patterns;
    const char* name;
    bool excluded;
  };
  const std::string long_a(4096, 'a');
  for (const Row& r : std::initializer_list<Row>{
           {"", "a", false},
           {"\n# c\n   \n#x\n", "x", false},
           {"*.log", "a.log", true},
           {"*.log", "sub/a.log", false},
           {"**/*.log", "a.log", true},
           {"**/*.log", "sub/deep/a.log", true},
           {"build", "build", true},
           {"build", "build/x/y.o", true},
           {"build/", "build/x", true},
           {"/foo/../bar", "bar", true},
           {"/../x", "x", true},
           {"../x", "x", false},
           {"./", "a", false},
           {".", ".", true},
           {"*.md\n!README.md", "README.md", false},
           {"*.md\n!README.md", "CHANGES.md", true},
           {"!README.md\n*.md", "README.md", true},
           {"a**b", "ab", true},
           {"a**b", "a/b", true},
           {"a**b", "a/x/b", true},
           {"a**b", "axb", false},
           {"a**", "a", true},
           {"a**", "ab", true},
           {"a**", "a/b", true},
           {"**", "anything/at/all", true},
           {"a/**", "a/x", true},
           {"a/**", "a", false},
           {"[!a]", "!", true},
           {"[!a]", "a", true},
           {"[!a]", "b", false},
           {"[^a]", "b", true},
           {"[^a]", "a", false},
           {"[]a]", "]", true},
           {"[]a]", "a", true},
           {"[a-]", "-", true},
           {"[a-]", "b", false},
           {"[a-c]x", "bx", true},
           {"x[/]y", "x/y", true},
           {"x?y", "x/y", false},
           {"x*y", "x/y", false},
           {"\\*", "*", true},
           {"\\*", "a", false},
           {"a\\", "a\\", true},
           {"[\\]]", "]", true},
           {"***", "a/b", true},
           {"ü*", "über", true},
           {"?", "ü", true},
           {"! foo", " foo", false},
           {"x\n! foo", "x", true},
           {"dir\n!dir/keep", "dir/keep", false},
           {"dir\n!dir/keep", "dir/other", true},
       }) {
    // The rule text and the name go into the failure message, since a row has no label of its own.
    EXPECT_EQ(is_excluded(rules(r.patterns), r.name), r.excluded) << "[" << r.patterns << "] " << r.name;
  }
}

// The trailing CR is stripped, but the blank after "!" is kept, giving four tokens: the space and
// the three letters.
TEST(IgnoreRules, NegatedRuleKeepsItsBlank) {
  auto parsed = parse_ignore_file("! foo\r\n");
  ASSERT_EQ(parsed.patterns.size(), 1u);
  EXPECT_TRUE(parsed.patterns[0].negated);
  ASSERT_EQ(parsed.patterns[0].tokens.size(), 4u);
  EXPECT_EQ(parsed.patterns[0].tokens[0].ch, U' ');
  EXPECT_TRUE(any_negated(parsed.patterns));
}

// Only the first bad line is reported: "later[" is never reached once the lone "!" is refused, and
// blanks around "!" are trimmed first. Quoted patterns show backslashes doubled. "[]" is unclosed
// because a "]" right after "[" is literal.
TEST(IgnoreRules, Refusals) {
  struct Row {
    const char* text;
    const char* want;
  };
  for (const Row& r : std::initializer_list<Row>{
           {"ok\n!\nlater[", "illegal exclusion pattern \"!\": an exception needs a pattern after the `!`."},
           {"  !  \n", "illegal exclusion pattern \"!\": an exception needs a pattern after the `!`."},
           {"[z-a]", "the ignore pattern \"[z-a]\" is malformed: the class range z-a runs backwards"},
           {"![a", "the ignore pattern \"![a\" is malformed: a `[` is never closed"},
           {"[a\\", "the ignore pattern \"[a\\\\\" is malformed: a class ends in an escape"},
           {"[a-\\", "the ignore pattern \"[a-\\\\\" is malformed: a class ends in an escape"},
           {"[]", "the ignore pattern \"[]\" is malformed: a `[` is never closed"},
       }) {
    auto parsed = parse_ignore_file(r.text);
    ASSERT_TRUE(parsed.refusal) << r.text;
    EXPECT_EQ(*parsed.refusal, r.want) << r.text;
  }
}

// Star-heavy patterns against a 4096-character name, and a path of 1000 segments, must come back
// fast. The two-second bound only guards against exponential time, since the matcher is
// table-driven.
TEST(IgnoreRules, ManyStarsAgainstALongNameReturnAtOnce) {
  auto parsed = std::get<std::vector<PatternToken>>(parse_ignore_pattern("*a*a*a*a*a*a*a*b"));
  const std::string name(4096, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(glob_match(parsed, name));
  EXPECT_TRUE(glob_match(parsed, name + "b"));
  auto deep = std::get<std::vector<PatternToken>>(parse_ignore_pattern("**/a**a**a**a**b"));
  std::string path;
  for (int i = 0; i < 1000; ++i) path += "a/";
  EXPECT_FALSE(glob_match(deep, path + "a"));
  // Generous: a backtracking matcher takes hours here, the table a few milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarnwick::app::ignore
