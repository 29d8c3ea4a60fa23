/*
 * Turns ignore-file text into token patterns and decides whether a path is excluded.
 * `parse_ignore_file` trims each line and skips blanks and `#` comments. It treats a leading `!`
 * as a re-inclusion and hands the rest to `parse_ignore_pattern`, which cleans the pattern as a
 * path and tokenizes its Unicode scalars. The first bad line stops parsing and sets the refusal.
 * `is_excluded` runs `glob_match` on the name and on each parent prefix for every pattern in
 * order, so the last pattern that hits decides.
 */
#include "app/ignore/rules.hpp"

#include <fmt/format.h>

#include "app/images/dockerfile_rules.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace tarnwick::app::ignore {
namespace {

using Kind = PatternToken::Kind;

// Patterns and names are compared as whole scalars, not bytes, so `?` and class members each take
// one character. The reserve is an upper bound, since every scalar uses at least one byte.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(core::next_scalar(text, pos));
  return out;
}

std::string utf8(char32_t c) {
  std::string s;
  core::append_utf8(s, c);
  return s;
}

PatternToken simple(Kind kind, char32_t ch = 0) {
  PatternToken t;
  t.kind = kind;
  t.ch = ch;
  return t;
}

// Reads a "[...]" class whose "[" is at `i - 1`; leaves `i` after its "]".
std::variant<PatternToken, std::string> read_class(const std::vector<char32_t>& p, std::size_t& i) {
  PatternToken t;
  t.kind = Kind::Class;
  // A `^` directly after `[` negates the class.
  if (i < p.size() && p[i] == '^') {
    t.negated = true;
    ++i;
  }
  // A `]` right after `[` or `[^` is a member rather than the close, so "[]a]" holds `]` and `a`.
  bool first = true;
  // One member character, a backslash escaping the next.
  auto member = [&](char32_t& out) -> std::optional<std::string> {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return std::string("a class ends in an escape");
      out = p[i + 1];
      i += 2;
    } else {
      out = p[i++];
    }
    return std::nullopt;
  };
  for (;;) {
    if (i >= p.size()) return std::string("a `[` is never closed");
    if (p[i] == ']' && !first) {
      ++i;
      return t;
    }
    first = false;
    char32_t low = 0;
    if (auto bad = member(low)) return *bad;
    // A `-` makes a range only when something other than `]` follows it. For example, "[a-]" holds
    // `a` and a literal `-`.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      char32_t high = 0;
      if (auto bad = member(high)) return *bad;
      // For example, "[z-a]" is refused rather than treated as an empty class.
      if (high < low) return fmt::format("the class range {}-{} runs backwards", utf8(low), utf8(high));
      t.ranges.emplace_back(low, high);
    } else {
      t.ranges.emplace_back(low, low);
    }
  }
}

bool class_holds(const PatternToken& t, char32_t c) {
  bool in = false;
  for (auto [lo, hi] : t.ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  // Comparing `in` against `negated` flips the answer for a `[^...]` class.
  return in != t.negated;
}

}  // namespace

// Worked examples: "a/./b/../c" becomes "a/c"; "../x" stays "../x"; "/../x" becomes "x"; and "/"
// alone becomes "/".
std::string clean_pattern(std::string_view pattern) {
  const bool anchored = pattern.starts_with('/');
  std::vector<std::string_view> stack;
  while (true) {
    const auto slash = pattern.find('/');
    const auto seg = pattern.substr(0, slash);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A `..` cancels only a real segment. Otherwise it is kept in a relative pattern ("../../a"
      // stays as it is) and dropped at an anchored root.
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!anchored) {
        stack.push_back(seg);
      }
    } else {
      stack.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  if (stack.empty()) return anchored ? "/" : ".";
  std::string out;
  for (auto seg : stack) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::variant<std::vector<PatternToken>, std::string> parse_ignore_pattern(std::string_view pattern) {
  // Cleaning first makes "./a", "a/" and "a" tokenize the same.
  const auto p = scalars(clean_pattern(pattern));
  std::vector<PatternToken> tokens;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      i += 2;
      if (i < p.size() && p[i] == '/') ++i;
      tokens.push_back(simple(i >= p.size() ? Kind::DoubleStarEnd : Kind::DoubleStar));
    } else if (c == '*') {
      ++i;
      tokens.push_back(simple(Kind::Star));
    } else if (c == '?') {
      ++i;
      tokens.push_back(simple(Kind::AnyChar));
    } else if (c == '[') {
      ++i;
      auto cls = read_class(p, i);
      if (auto* why = std::get_if<std::string>(&cls)) return std::move(*why);
      tokens.push_back(std::move(std::get<PatternToken>(cls)));
    } else if (c == '\\') {
      // A backslash makes the next character literal. A trailing backslash stands for itself, and
      // stepping `i` past the end just ends the loop.
      tokens.push_back(simple(Kind::Literal, i + 1 < p.size() ? p[i + 1] : U'\\'));
      i += 2;
    } else {
      ++i;
      tokens.push_back(simple(Kind::Literal, c));
    }
  }
  return tokens;
}

bool glob_match(std::span<const PatternToken> tokens, std::string_view name) {
  // Whether token t matches from character c onward, one token row at a time from the last:
  // `next[c]` holds the answer for t + 1, so every (token, character) pair is decided once.
  const auto s = scalars(name);
  const std::size_t n = s.size();
  std::vector<char> next(n + 1, 0), row(n + 1, 0);
  next[n] = 1;  // past the last token: only the end of the name matches
  for (std::size_t t = tokens.size(); t-- > 0;) {
    const auto& tok = tokens[t];
    switch (tok.kind) {
      case Kind::DoubleStarEnd:
        // Because this token is always last, it matches every remainder, including the empty one.
        std::fill(row.begin(), row.end(), 1);
        break;
      case Kind::Star:
        row[n] = next[n];
        // A star either stops here (`next[c]`) or consumes a non-`/` character and continues as
        // the same star (`row[c + 1]`).
        for (std::size_t c = n; c-- > 0;) row[c] = next[c] || (s[c] != '/' && row[c + 1]);
        break;
      case Kind::DoubleStar: {
        // Some "/" at or after c whose following position matches the rest.
        char later_slash = 0;
        row[n] = next[n];
        for (std::size_t c = n; c-- > 0;) {
          // Scanning leftwards, once a `/` at c is followed by a match of the rest, the flag stays
          // set for every earlier position.
          if (s[c] == '/' && next[c + 1]) later_slash = 1;
          row[c] = next[c] || later_slash;
        }
        break;
      }
      case Kind::Literal:
      case Kind::AnyChar:
      case Kind::Class:
        // A one-character token cannot match at the end of the name.
        row[n] = 0;
        for (std::size_t c = 0; c < n; ++c) {
          bool one = false;
          if (tok.kind == Kind::Literal) {
            one = s[c] == tok.ch;
          } else if (tok.kind == Kind::AnyChar) {
            one = s[c] != '/';
          } else {
            one = class_holds(tok, s[c]);
          }
          row[c] = one && next[c + 1];
        }
        break;
    }
    std::swap(row, next);
  }
  // After the final swap, `next` holds token 0's row. With no tokens, only an empty name matches.
  return next[0] != 0;
}

bool is_excluded(std::span<const IgnorePattern> patterns, std::string_view name) {
  bool excluded = false;
  for (const auto& p : patterns) {
    bool hit = glob_match(p.tokens, name);
    // Each prefix ending before a `/` is also tried. For example, "build/out.o" is tested against
    // "build", so a pattern naming a directory excludes everything under it.
    for (std::size_t at = name.find('/'); !hit && at != std::string_view::npos; at = name.find('/', at + 1)) {
      hit = glob_match(p.tokens, name.substr(0, at));
    }
    // Later patterns override earlier ones: a negated hit re-includes the name, and a plain hit
    // excludes it again.
    if (hit) excluded = !p.negated;
  }
  return excluded;
}

bool any_negated(std::span<const IgnorePattern> patterns) {
  for (const auto& p : patterns) {
    if (p.negated) return true;
  }
  return false;
}

IgnoreFile parse_ignore_file(std::string_view text) {
  IgnoreFile out;
  for (auto raw : split_lines(text)) {
    const auto line = core::trim_white_space(raw);
    // Trimming happens before the `#` test, so an indented `#` line is a comment too.
    if (line.empty() || line.starts_with('#')) continue;
    IgnorePattern rule;
    auto pattern = line;
    if (pattern.starts_with('!')) {
      rule.negated = true;
      pattern.remove_prefix(1);
      // A bare "!" refuses the whole file rather than being skipped.
      if (pattern.empty()) {
        out.refusal = "illegal exclusion pattern \"!\": an exception needs a pattern after the `!`.";
        return out;
      }
    }
    auto parsed = parse_ignore_pattern(pattern);
    if (auto* why = std::get_if<std::string>(&parsed)) {
      // The refusal quotes the whole trimmed line, including any `!`.
      out.refusal = fmt::format("the ignore pattern {} is malformed: {}", core::quoted(line), *why);
      return out;
    }
    rule.tokens = std::move(std::get<std::vector<PatternToken>>(parsed));
    out.patterns.push_back(std::move(rule));
  }
  return out;
}

}  // namespace tarnwick::app::ignore
