#include "core/glob/glob.hpp"

#include <algorithm>
#include <memory>

#include "core/text.hpp"

namespace tarnwick::core::glob {

namespace {

struct Node;
using Seq = std::vector<Node>;

// Lit uses c, Class uses cls (an index into classes_), and Alt uses alts. Kind defaults to Lit, so
// lit() only needs to set c.
struct Node {
  enum class Kind : std::uint8_t { Lit, AnyOne, Star, Class, AnyDirs, Alt } kind = Kind::Lit;
  char32_t c = 0;
  std::uint32_t cls = 0;
  std::vector<Seq> alts;  // Alt
};

}  // namespace

// Parses a pattern into a node tree, then lays the tree out as an automaton.
class Builder {
 public:
  // The whole pattern is decoded up front, so parsing indexes characters rather than bytes.
  Builder(std::string_view pattern, Glob& out) : pattern_(pattern), out_(out) {
    std::size_t pos = 0;
    while (pos < pattern.size()) chars_.push_back(next_scalar(pattern, pos));
  }

  bool build(std::string& error) {
    Seq top;
    if (!parse_seq(top, 0, error)) return false;
    // Match must exist before laying starts, because lay builds backwards from a target that is
    // already pushed.
    std::uint32_t match = push({});  // Op::Match
    out_.start_ = lay(top, match);
    return true;
  }

 private:
  using State = Glob::State;
  using Op = Glob::Op;

  bool at_end() const noexcept { return i_ >= chars_.size(); }

  // Reads nodes until the end or, inside braces (depth > 0), an unescaped ',' or '}'.
  bool parse_seq(Seq& seq, int depth, std::string& error) {
    bool component_start = true;  // at the pattern's start or just after a literal "/"
    while (!at_end()) {
      char32_t c = chars_[i_];
      // At depth 0, ',' and '}' are ordinary literals and go through the default case.
      if (depth > 0 && (c == U',' || c == U'}')) return true;
      bool was_slash = false;
      switch (c) {
        case U'\\':
          if (i_ + 1 >= chars_.size()) {
            error = "dangling '\\'";
            return false;
          }
          seq.push_back(lit(chars_[i_ + 1]));
          i_ += 2;
          break;
        case U'?':
          seq.push_back(node(Node::Kind::AnyOne));
          ++i_;
          break;
        case U'*': {
          std::size_t run = 0;
          while (i_ + run < chars_.size() && chars_[i_ + run] == U'*') ++run;
          if (run == 2 && depth == 0 && component_start && i_ + run < chars_.size() && chars_[i_ + run] == U'/') {
            // "**/": any run of whole components, none included.
            seq.push_back(node(Node::Kind::AnyDirs));
            i_ += 3;
            component_start = true;
            continue;
          }
          // "**" at the end, or stars inside a component: any run of characters.
          seq.push_back(node(Node::Kind::Star));
          // A run of stars collapses to one Star node, since repeated loops would match the same
          // strings.
          i_ += run;
          break;
        }
        case U'[': {
          Node n = node(Node::Kind::Class);
          if (!parse_class(n, error)) return false;
          seq.push_back(std::move(n));
          break;
        }
        case U'{': {
          ++i_;
          Node n = node(Node::Kind::Alt);
          for (;;) {
            Seq alt;
            if (!parse_seq(alt, depth + 1, error)) return false;
            n.alts.push_back(std::move(alt));
            if (at_end()) {
              error = "unclosed alternate group; missing '}'";
              return false;
            }
            char32_t d = chars_[i_++];
            // The inner parse stops on ',' or '}', which is consumed here. Empty alternatives such
            // as "{,a}" give empty sequences that match nothing extra.
            if (d == U'}') break;  // else ',': the next alternative
          }
          seq.push_back(std::move(n));
          break;
        }
        default:
          seq.push_back(lit(c));
          was_slash = c == U'/';
          ++i_;
          break;
      }
      component_start = was_slash;
    }
    return true;
  }

  bool parse_class(Node& n, std::string& error) {
    ++i_;  // '['
    Glob::CharClass cls;
    if (!at_end() && (chars_[i_] == U'!' || chars_[i_] == U'^')) {
      cls.negated = true;
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (at_end()) {
        error = "unclosed character class; missing ']'";
        return false;
      }
      char32_t c = chars_[i_];
      // A ']' as the first member is literal, even after negation: "[]a]" holds ']' and 'a', and
      // "[!]]" excludes ']'.
      if (c == U']' && !first) {
        ++i_;
        break;
      }
      first = false;
      // A backslash with nothing after it stays a literal member, after which the loop reaches the
      // end and reports the class unclosed.
      if (c == U'\\' && i_ + 1 < chars_.size()) {
        c = chars_[++i_];
      }
      ++i_;
      char32_t hi = c;
      // A '-' forms a range only when it is followed by something other than ']', so "[a-]" holds
      // 'a' and '-'.
      if (i_ + 1 < chars_.size() && chars_[i_] == U'-' && chars_[i_ + 1] != U']') {
        hi = chars_[i_ + 1];
        i_ += 2;
        if (hi == U'\\' && !at_end()) hi = chars_[i_++];
        // A reversed range such as "[z-a]" is refused, and the message names both ends.
        if (hi < c) {
          std::string lo_text, hi_text;
          append_utf8(lo_text, c);
          append_utf8(hi_text, hi);
          error = "invalid range; '" + lo_text + "' > '" + hi_text + "'";
          return false;
        }
      }
      cls.ranges.push_back({c, hi});
    }
    // The class is stored in the Glob at parse time, and the node refers to it by index.
    n.cls = static_cast<std::uint32_t>(out_.classes_.size());
    out_.classes_.push_back(std::move(cls));
    return true;
  }

  static Node node(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return n;
  }
  static Node lit(char32_t c) {
    Node n;
    n.c = c;
    return n;
  }

  std::uint32_t push(State s) {
    out_.states_.push_back(s);
    return static_cast<std::uint32_t>(out_.states_.size() - 1);
  }

  // A loop over any character that leaves for `next`.
  std::uint32_t star(std::uint32_t next) {
    // The Split's first branch consumes another character and loops back, while its alternate
    // leaves for `next`. Its fields are patched here because `any` is pushed after it.
    std::uint32_t split = push({Op::Split});
    std::uint32_t any = push({Op::Any, 0, 0, split});
    out_.states_[split].next = any;
    out_.states_[split].alt = next;
    return split;
  }

  // The states of `seq` followed by `next`, laid out back to front.
  std::uint32_t lay(const Seq& seq, std::uint32_t next) {
    // Walking in reverse means each state's `next` is an index that has already been pushed.
    std::uint32_t cur = next;
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
      switch (it->kind) {
        case Node::Kind::Lit:
          cur = push({Op::Char, it->c, 0, cur});
          break;
        case Node::Kind::AnyOne:
          cur = push({Op::Any, 0, 0, cur});
          break;
        case Node::Kind::Class:
          cur = push({Op::Class, 0, it->cls, cur});
          break;
        case Node::Kind::Star:
          cur = star(cur);
          break;
        case Node::Kind::AnyDirs: {
          // Nothing, or any characters followed by "/".
          std::uint32_t slash = push({Op::Char, U'/', 0, cur});
          std::uint32_t loop = star(slash);
          cur = push({Op::Split, 0, 0, loop, cur});
          break;
        }
        case Node::Kind::Alt: {
          std::vector<std::uint32_t> starts;
          // Every alternative ends at the same `cur`, so all of them rejoin after the group. A
          // chain of Splits in front picks one; for example, three alternatives give Split(s0,
          // Split(s1, s2)).
          for (const Seq& alt : it->alts) starts.push_back(lay(alt, cur));
          std::uint32_t head = starts.back();
          for (std::size_t k = starts.size() - 1; k-- > 0;) head = push({Op::Split, 0, 0, starts[k], head});
          cur = head;
          break;
        }
      }
    }
    return cur;
  }

  std::string_view pattern_;
  Glob& out_;
  std::vector<char32_t> chars_;
  std::size_t i_ = 0;
};

std::optional<Glob> Glob::compile(std::string_view pattern, std::string& error) {
  Glob g;
  g.pattern_ = std::string(pattern);
  Builder b(pattern, g);
  if (!b.build(error)) return std::nullopt;
  return g;
}

bool Glob::class_has(const CharClass& cls, char32_t c) const noexcept {
  // The inequality flips the membership result when the class is negated.
  bool in = std::any_of(cls.ranges.begin(), cls.ranges.end(), [c](const Range& r) { return r.lo <= c && c <= r.hi; });
  return in != cls.negated;
}

void Glob::add_closure(std::vector<std::uint32_t>& set, std::vector<std::uint32_t>& mark, std::uint32_t gen,
                       std::uint32_t s) const {
  // Uses an explicit stack rather than recursion. The mark check keeps a state from entering one
  // step's set twice, and Split states are expanded instead of stored.
  std::vector<std::uint32_t> stack{s};
  while (!stack.empty()) {
    std::uint32_t t = stack.back();
    stack.pop_back();
    if (mark[t] == gen) continue;
    mark[t] = gen;
    const State& st = states_[t];
    if (st.op == Op::Split) {
      stack.push_back(st.alt);
      stack.push_back(st.next);
    } else {
      set.push_back(t);
    }
  }
}

bool Glob::matches(std::string_view path) const {
  // Marks start at 0 and gen at 1, so nothing counts as visited before the first closure. Each
  // character then bumps gen, which invalidates older marks without clearing the vector.
  std::vector<std::uint32_t> mark(states_.size(), 0);
  std::uint32_t gen = 1;
  std::vector<std::uint32_t> cur, nxt;
  add_closure(cur, mark, gen, start_);
  std::size_t pos = 0;
  while (pos < path.size()) {
    // An empty live set means no continuation can match, so the scan stops early.
    if (cur.empty()) return false;
    char32_t c = next_scalar(path, pos);
    ++gen;
    nxt.clear();
    for (std::uint32_t s : cur) {
      const State& st = states_[s];
      bool step = false;
      switch (st.op) {
        case Op::Char:
          step = st.c == c;
          break;
        case Op::Any:
          step = true;
          break;
        case Op::Class:
          step = class_has(classes_[st.cls], c);
          break;
        default:
          break;
      }
      if (step) add_closure(nxt, mark, gen, st.next);
    }
    std::swap(cur, nxt);
  }
  // Only states live after the last character count, so a prefix never matches. An empty path
  // matches when Match is reachable from start through Splits alone, as with "" or "*".
  return std::any_of(cur.begin(), cur.end(), [this](std::uint32_t s) { return states_[s].op == Op::Match; });
}

bool GlobSet::matches(std::string_view path) const {
  // An empty set makes any_of return false for every path.
  return std::any_of(globs_.begin(), globs_.end(), [path](const Glob& g) { return g.matches(path); });
}

}  // namespace tarnwick::core::glob
