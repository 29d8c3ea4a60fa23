/*
 * Reads Dockerfile text line by line and checks the machine field of an ELF header. Each
 * Dockerfile reader runs `split_lines`, splits each line into words with `core::SplitWhitespace`,
 * and compares the first word against an instruction keyword without regard to ASCII case.
 * `find_from_instruction` stops at the first match, while `last_instruction_argument` and
 * `last_env_number` scan every line and keep the last one. `parse_unsigned` does the bounded
 * decimal parse for `last_env_number`.
 */
#include "app/images/dockerfile_rules.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/words.hpp"

namespace tarnwick::app {
namespace {

constexpr std::uint16_t kElfMachineAarch64 = 183;

// Accepts one optional "+" and then digits only, so "", "+", "-1" and " 5" are all rejected. The
// check `v > (max - d) / 10` refuses a digit before `v * 10 + d` could pass `max`: with max=255,
// "256" reaches v=25 and d=6, and since 25 > 249/10 = 24 it is refused.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// "a\r\nb\n" gives "a" and "b"; empty lines in the middle are kept, empty text gives no lines, and
// only a "\r" directly before a "\n" is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::pair<std::string_view, std::string_view>> split_once_char(std::string_view text, char ch) {
  const auto at = text.find(ch);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

// Only the first FROM line is looked at: "FROM --platform=x img AS b" gives "img", and a first
// FROM made only of "--" options gives nothing even when a later FROM exists.
std::optional<std::string_view> find_from_instruction(std::string_view dockerfile) {
  for (auto line : split_lines(dockerfile)) {
    core::SplitWhitespace words(line);
    auto first = words.next();
    if (!first || !core::ascii_iequals(*first, "FROM")) continue;
    while (auto w = words.next()) {
      if (!w->starts_with("--")) return w;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> last_instruction_argument(std::string_view dockerfile, std::string_view keyword) {
  std::optional<std::string_view> found;
  for (auto line : split_lines(dockerfile)) {
    // The line is trimmed first so that the first word begins the body, which makes slicing off
    // `first->size()` characters leave exactly the argument.
    const auto body = core::trim_white_space(line);
    core::SplitWhitespace words(body);
    auto first = words.next();
    if (!first || !core::ascii_iequals(*first, keyword)) continue;
    // A later matching line overwrites an earlier one, so of two CMD lines the second one wins.
    found = core::trim_white_space(body.substr(first->size()));
  }
  return found;
}

// "[ ]" is true, while "[]x" and "[\"a\"]" are false.
bool is_empty_exec_form(std::string_view argument) {
  auto rest = core::trim_white_space(argument);
  if (!rest.starts_with('[')) return false;
  return core::trim_white_space(rest.substr(1)) == "]";
}

bool sets_workdir(std::string_view dockerfile) {
  for (auto line : split_lines(dockerfile)) {
    core::SplitWhitespace words(line);
    auto first = words.next();
    // A bare "WORKDIR" with no argument word does not count.
    if (first && core::ascii_iequals(*first, "WORKDIR") && words.next()) return true;
  }
  return false;
}

std::optional<std::uint64_t> last_env_number(std::string_view dockerfile, std::string_view key, std::uint64_t max) {
  std::optional<std::uint64_t> found;
  for (auto line : split_lines(dockerfile)) {
    core::SplitWhitespace words(line);
    auto first = words.next();
    if (!first || !core::ascii_iequals(*first, "ENV")) continue;
    auto second = words.next();
    if (!second) continue;
    std::optional<std::string_view> value;
    // Only the second word is examined: "ENV A=1 PORT=2" never finds PORT, while "ENV PORT 8080"
    // takes the word that follows.
    if (auto kv = split_once_char(*second, '=')) {
      if (kv->first == key) value = kv->second;
    } else if (*second == key) {
      value = words.next();
    }
    if (!value) continue;
    // A value that does not parse leaves an earlier parsed value in place rather than clearing it.
    if (auto v = parse_unsigned(*value, max)) found = v;
  }
  return found;
}

std::optional<std::string> check_aarch64_elf(std::string_view bytes) {
  // At least 20 bytes are needed to read the machine field at offsets 18 and 19.
  if (bytes.size() < 20 || !bytes.starts_with("\x7f" "ELF")) return std::string("not an ELF binary at all");
  const auto b0 = static_cast<std::uint8_t>(bytes[18]);
  const auto b1 = static_cast<std::uint8_t>(bytes[19]);
  // The byte at offset 5 is the ELF data-encoding byte; 1 means little-endian, and any other value
  // is read as big-endian.
  const bool little = static_cast<std::uint8_t>(bytes[5]) == 1;
  const auto machine = static_cast<std::uint16_t>(little ? (b0 | (b1 << 8)) : ((b0 << 8) | b1));
  if (machine == kElfMachineAarch64) return std::nullopt;
  return fmt::format("ELF machine 0x{:x}, not aarch64 (0x{:x})", machine, kElfMachineAarch64);
}

}  // namespace tarnwick::app
