// The build context's ignore rules: our own pattern language (not git's, not docker's), parsed
// and matched without touching a file. Free of the error type so the fuzz targets compile it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::app::ignore {

struct PatternToken {
  enum class Kind {
    Literal,        // `ch` exactly
    Star,           // a run without "/", possibly empty
    AnyChar,        // one character other than "/"
    Class,          // one character in (or, negated, outside) `ranges`; may be "/"
    DoubleStar,     // "**" with more pattern after it: nothing, or a run ending in "/"
    DoubleStarEnd,  // "**" ending the pattern: everything that remains
  };
  Kind kind = Kind::Literal;
  char32_t ch = 0;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;

  friend bool operator==(const PatternToken&, const PatternToken&) = default;
};

struct IgnorePattern {
  std::vector<PatternToken> tokens;
  // A "!" rule: a re-inclusion.
  bool negated = false;
};

// The pattern cleaned as a path: "." and empty segments dropped, ".." resolved (dropped at an
// anchored root, kept in front of a relative one), any leading "/" gone; an empty result is
// "/" when anchored and "." otherwise.
std::string clean_pattern(std::string_view pattern);
// The tokens of one pattern (cleaned first), or the reason it is malformed.
std::variant<std::vector<PatternToken>, std::string> parse_ignore_pattern(std::string_view pattern);
// Whether the tokens match the whole name. Linear in tokens times characters, however many
// stars the pattern has.
bool glob_match(std::span<const PatternToken> tokens, std::string_view name);
// The last pattern that matches the name or one of its parent directories decides.
bool is_excluded(std::span<const IgnorePattern> patterns, std::string_view name);
bool any_negated(std::span<const IgnorePattern> patterns);

// The rules of an ignore file's text, in file order, or the refusal of its first bad line.
struct IgnoreFile {
  std::vector<IgnorePattern> patterns;
  std::optional<std::string> refusal;
};
IgnoreFile parse_ignore_file(std::string_view text);

}  // namespace tarnwick::app::ignore
