// libFuzzer target: ignore files and the Dockerfile readers over arbitrary bytes. The input is
// split at its first NUL: an ignore file, then a name to match. The table matcher is checked
// against a plain memoised recursion over the same tokens on short names.
// Built with clang (make fuzz), so nothing here may need <expected>.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ignore/rules.hpp"
#include "app/images/dockerfile_rules.hpp"
#include "core/text.hpp"

namespace {

using namespace tarnwick;
using app::ignore::PatternToken;
using Kind = PatternToken::Kind;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Reference {
  const std::vector<PatternToken>& tokens;
  std::vector<char32_t> name;
  std::set<std::pair<std::size_t, std::size_t>> failed;

  bool match(std::size_t t, std::size_t c) {
    if (failed.count({t, c})) return false;
    if (t == tokens.size()) return c == name.size();
    const auto& tok = tokens[t];
    bool ok = false;
    switch (tok.kind) {
      case Kind::Literal:
        ok = c < name.size() && name[c] == tok.ch && match(t + 1, c + 1);
        break;
      case Kind::Star:
        for (std::size_t i = c; !ok; ++i) {
          ok = match(t + 1, i);
          if (i == name.size() || name[i] == '/') break;
        }
        break;
      case Kind::AnyChar:
        ok = c < name.size() && name[c] != '/' && match(t + 1, c + 1);
        break;
      case Kind::Class: {
        if (c >= name.size()) break;
        bool in = false;
        for (auto [lo, hi] : tok.ranges) in = in || (name[c] >= lo && name[c] <= hi);
        ok = in != tok.negated && match(t + 1, c + 1);
        break;
      }
      case Kind::DoubleStar:
        ok = match(t + 1, c);
        for (std::size_t i = c; !ok && i < name.size(); ++i) ok = name[i] == '/' && match(t + 1, i + 1);
        break;
      case Kind::DoubleStarEnd:
        ok = true;
        break;
    }
    if (!ok) failed.insert({t, c});
    return ok;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const auto text = input.substr(0, nul);
  const auto name = nul == std::string_view::npos ? std::string_view("a/b.log") : input.substr(nul + 1);

  auto file = app::ignore::parse_ignore_file(text);
  check(file.refusal.has_value() || file.patterns.size() <= app::split_lines(text).size());
  if (!file.refusal) {
    std::vector<char32_t> scalars;
    for (std::size_t pos = 0; pos < name.size();) scalars.push_back(core::next_scalar(name, pos));
    for (const auto& p : file.patterns) {
      const bool got = app::ignore::glob_match(p.tokens, name);
      if (scalars.size() <= 64 && p.tokens.size() <= 64) {
        Reference ref{p.tokens, scalars, {}};
        check(ref.match(0, 0) == got);
      }
    }
    (void)app::ignore::is_excluded(file.patterns, name);
  }
  for (std::size_t i = 0; i < 4 && i <= text.size(); ++i) {
    (void)app::ignore::parse_ignore_pattern(text.substr(i));
  }

  // The Dockerfile readers never fail, whatever the text.
  (void)app::find_from_instruction(text);
  if (auto arg = app::last_instruction_argument(text, "CMD")) (void)app::is_empty_exec_form(*arg);
  if (auto port = app::last_env_number(text, "REDAVE_PORT", 0xFFFF)) check(*port <= 0xFFFF);
  (void)app::check_aarch64_elf(input);
  return 0;
}
