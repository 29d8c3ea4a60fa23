// The INI dialect of the shared AWS config and credentials files, read the way the AWS
// command-line tools read it: "#" and ";" start a comment only at the start of a line,
// keys are case-insensitive (kept in lower case), "=" or ":" separates key and value,
// a line indented deeper than its key continues the value, and a value that starts on
// the next line is a nested block of "key = value" lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::edges::aws {

struct IniSection {
  std::string name;  // the text between "[" and the last "]", unchanged
  std::map<std::string, std::string> values;  // lower-case key -> value (continuations joined by "\n")
};

struct IniFile {
  std::vector<IniSection> sections;  // in file order
};

// Why a text is not a valid file; the line number is 1-based. The message never quotes
// the line, which may hold a secret.
struct IniFault {
  std::size_t line = 0;
  std::string problem;
};

// Parses the text; a fault names the line and what is wrong with it.
std::expected<IniFile, IniFault> parse_ini(std::string_view text);

}  // namespace tarnwick::edges::aws
