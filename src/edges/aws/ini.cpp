/*
 * Parses the AWS INI dialect line by line into sections of lower-case keys. A key's value is held
 * open in key, lines and line_numbers while deeper-indented lines arrive, and finish_value closes
 * it into the current section when a header, another key or the end of the text comes.
 * bad_nested_line checks a value that began on the line after its key. The first fault stops the
 * parse and names its line.
 */
#include "edges/aws/ini.hpp"

#include <fmt/format.h>

#include <set>

#include "core/text.hpp"

namespace tarnwick::edges::aws {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A value that begins on the line after its key holds nested "key = value" lines; each
// must have an "=".
std::optional<std::size_t> bad_nested_line(const std::string& value, std::size_t first_line,
                                           const std::vector<std::size_t>& line_numbers) {
  // A value whose key line held nothing joins to a string that starts with "\n", which marks a
  // nested block.
  if (value.empty() || value.front() != '\n') return std::nullopt;
  std::size_t start = 1;
  // Index 0 is the key's own empty line, so index n lines up with line_numbers[n] and maps a
  // nested line back to its file line; first_line covers an index past the end.
  std::size_t index = 1;
  while (start <= value.size()) {
    auto end = value.find('\n', start);
    if (end == std::string::npos) end = value.size();
    auto line = trim(std::string_view(value).substr(start, end - start));
    if (!line.empty() && line.find('=') == std::string_view::npos) {
      return index < line_numbers.size() ? line_numbers[index] : first_line;
    }
    start = end + 1;
    ++index;
  }
  return std::nullopt;
}

}  // namespace

std::expected<IniFile, IniFault> parse_ini(std::string_view text) {
  // Skips a UTF-8 byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark from an editor

  IniFile file;
  IniSection* section = nullptr;
  std::set<std::string> seen_sections;
  // The value being built: its key, its lines and where each line came from.
  std::string key;
  std::vector<std::string> lines;
  std::vector<std::size_t> line_numbers;
  // Indentation of the current key line; a later line must be strictly deeper to continue its
  // value.
  std::size_t indent_level = 0;

  auto finish_value = [&]() -> std::optional<IniFault> {
    if (section == nullptr || key.empty()) return std::nullopt;
    // Blank lines are kept while a value might continue, so those that only trail it are dropped
    // here. In "a =\n  x = 1\n\nb = 2" the blank line is dropped and a's value is "\nx = 1".
    while (!lines.empty() && lines.back().empty()) {
      lines.pop_back();
      line_numbers.pop_back();
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += lines[i];
    }
    if (auto bad = bad_nested_line(joined, line_numbers.empty() ? 0 : line_numbers.front(), line_numbers)) {
      return IniFault{*bad, "a nested setting must be written as key = value"};
    }
    section->values[key] = std::move(joined);
    key.clear();
    lines.clear();
    line_numbers.clear();
    return std::nullopt;
  };

  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;

    auto stripped = trim(raw);
    // Skipped without closing the pending value, so an indented continuation may resume after a
    // comment line.
    if (stripped.starts_with('#') || stripped.starts_with(';')) continue;  // comments leave values open
    if (stripped.empty()) {
      if (!key.empty()) {  // a blank line inside a value is kept if the value continues
        lines.emplace_back();
        line_numbers.push_back(line_no);
      }
      continue;
    }

    std::size_t indent = 0;
    while (indent < raw.size() && is_space(raw[indent])) ++indent;
    if (section != nullptr && !key.empty() && indent > indent_level) {
      lines.emplace_back(stripped);
      line_numbers.push_back(line_no);
      continue;
    }

    // Must run before a new section is pushed, because finish_value writes through section and
    // push_back may move the vector's elements.
    if (auto fault = finish_value()) return std::unexpected(*fault);
    indent_level = indent;

    if (stripped.front() == '[') {
      auto close = stripped.rfind(']');
      // close > 1 rejects "[]", which then falls through to the setting checks and fails there.
      // Using rfind lets a name contain "]".
      if (close != std::string_view::npos && close > 1) {
        std::string name(stripped.substr(1, close - 1));
        if (!seen_sections.insert(name).second) {
          return std::unexpected(IniFault{line_no, fmt::format("the section [{}] appears a second time; merge the two", name)});
        }
        file.sections.push_back(IniSection{std::move(name), {}});
        section = &file.sections.back();
        continue;
      }
    }
    if (section == nullptr) {
      return std::unexpected(IniFault{line_no, "a setting comes before the first [section] header"});
    }
    auto delim = stripped.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return std::unexpected(IniFault{line_no, "the line is neither a [section] header, a key = value setting nor a comment"});
    }
    auto name = trim(stripped.substr(0, delim));
    if (name.empty()) {
      return std::unexpected(IniFault{line_no, "the setting has no key before its \"=\""});
    }
    // Lower-cased before the duplicate check, so "Region" and "region" in one section collide.
    key = core::ascii_lower(name);
    if (section->values.contains(key)) {
      return std::unexpected(IniFault{line_no, fmt::format("the key {} appears a second time in [{}]; keep one", key, section->name)});
    }
    lines.emplace_back(trim(stripped.substr(delim + 1)));
    line_numbers.push_back(line_no);
  }
  // Closes the value still open when the text ends.
  if (auto fault = finish_value()) return std::unexpected(*fault);
  return file;
}

}  // namespace tarnwick::edges::aws
