// The glob matcher of directory downloads: a glob is matched against a whole path,
// case-sensitively, and "*" and "?" also match "/". A "**" that is a whole path component
// matches any run of components, none included ("**/x" matches "x"). Braces give
// alternatives ("{a,b}", nesting allowed), square brackets a class of characters (ranges,
// "!" or "^" to negate, a "]" first is literal), and a backslash makes the next character
// literal.
//
// A compiled glob is a small automaton run over the path's characters in one pass, so a
// path costs time linear in its length whatever the glob holds.
//
// Free of <expected>: the fuzz target builds this with clang 14.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core::glob {

class Glob {
 public:
  // The glob compiled, or the reason it does not compile in `error`.
  static std::optional<Glob> compile(std::string_view pattern, std::string& error);

  // True when the glob matches the whole of `path` (UTF-8; a bad sequence is one U+FFFD).
  bool matches(std::string_view path) const;

  const std::string& pattern() const noexcept { return pattern_; }

 private:
  enum class Op : std::uint8_t { Char, Any, Class, Split, Match };
  struct State {
    Op op = Op::Match;
    char32_t c = 0;           // Char
    std::uint32_t cls = 0;    // Class: index into classes_
    std::uint32_t next = 0;   // Char, Any, Class, Split (first branch)
    std::uint32_t alt = 0;    // Split (second branch)
  };
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  struct CharClass {
    bool negated = false;
    std::vector<Range> ranges;
  };
  friend class Builder;

  void add_closure(std::vector<std::uint32_t>& set, std::vector<std::uint32_t>& mark, std::uint32_t gen,
                   std::uint32_t s) const;
  bool class_has(const CharClass& cls, char32_t c) const noexcept;

  std::string pattern_;
  std::vector<State> states_;
  std::vector<CharClass> classes_;
  std::uint32_t start_ = 0;
};

// Several globs matched as one: a path matches when any glob matches. Empty matches nothing.
class GlobSet {
 public:
  explicit GlobSet(std::vector<Glob> globs) : globs_(std::move(globs)) {}
  bool matches(std::string_view path) const;
  std::size_t size() const noexcept { return globs_.size(); }

 private:
  std::vector<Glob> globs_;
};

}  // namespace tarnwick::core::glob
