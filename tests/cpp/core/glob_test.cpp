/*
 * Pins the glob language by compiling patterns and matching each against a whole path. Compilation
 * either yields a Glob or fails and leaves a reason in the error string the caller passes, and
 * those reasons are checked word for word. A GlobSet matches when any of its globs does, and a
 * long run of stars must still be refused quickly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/glob/glob.hpp"

namespace tarnwick::core::glob {
namespace {

// When the pattern fails to compile, the test fails with the reason and this answers false, so a
// row that expects a match reports two failures.
bool match(std::string_view pattern, std::string_view path) {
  std::string error;
  auto g = Glob::compile(pattern, error);
  EXPECT_TRUE(g) << pattern << ": " << error;
  return g && g->matches(path);
}

TEST(Glob, MatchesWholePaths) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool expected;
  };
  const Case cases[] = {
      {"a.txt", "a.txt", true},
      {"a.txt", "A.txt", false},          // case-sensitive
      {"a", "a/b", false},                // the whole path
      {"*.log", "logs/a/b.log", true},    // "*" crosses "/"
      {"*.log", "b.log.gz", false},
      {"a?c", "a/c", true},               // so does "?"
      {"a?c", "ac", false},
      {"?", "é", true},                   // one character, not one byte
      {"**", "", true},
      {"**", "x/y/.hidden", true},
      {"**/x", "x", true},                // none of the components
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/b/c", true},
      {"a/**", "ab", false},
      {"a**b", "a/x/b", true},            // not a whole component: any characters
      {"{a,b}.txt", "b.txt", true},
      {"{a,b}.txt", "c.txt", false},
      {"x{,.bak}", "x", true},
      {"{a,{b,c}d}", "cd", true},
      {"{**/*.log,*.txt}", "d/e.log", true},
      {"[abc]", "b", true},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[^a-c]", "a", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[/]", "/", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"[*]", "*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.pattern, c.path), c.expected) << c.pattern << " vs " << c.path;
}

TEST(Glob, RefusesWhatDoesNotCompile) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[", "unclosed character class; missing ']'"},
      {"a[bc", "unclosed character class; missing ']'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"{a,{b}", "unclosed alternate group; missing '}'"},
      {"a\\", "dangling '\\'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
  };
  // Each refusal must return no glob and leave exactly the listed reason; the reversed range
  // "[z-a]" is refused rather than read as empty.
  for (auto [pattern, reason] : cases) {
    std::string error;
    EXPECT_FALSE(Glob::compile(pattern, error)) << pattern;
    EXPECT_EQ(error, reason) << pattern;
  }
  std::string error;
  EXPECT_TRUE(Glob::compile("a}b,c", error));  // a lone "}" or "," is literal
}

TEST(Glob, SetMatchesWhenAnyGlobDoes) {
  std::string error;
  std::vector<Glob> globs{*Glob::compile("*.txt", error), *Glob::compile("bin/*", error)};
  GlobSet set(std::move(globs));
  EXPECT_TRUE(set.matches("a/b.txt"));
  EXPECT_TRUE(set.matches("bin/x"));
  EXPECT_FALSE(set.matches("lib/x"));
  EXPECT_FALSE(GlobSet({}).matches("anything"));
}

TEST(Glob, ManyStarsStayLinear) {
  // A backtracking matcher takes exponential time on this pair.
  std::string pattern;
  // Thirty "*a" pairs and then "b", against 5000 'a's: each star can stop in many places, but no
  // path ends in "b", so the match must be refused without trying the combinations.
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_FALSE(match(pattern, std::string(5000, 'a')));
}

}  // namespace
}  // namespace tarnwick::core::glob
