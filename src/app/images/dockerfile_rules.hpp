// Small pure readers of Dockerfile text and of the daemon executable's ELF header. Free of the
// error type so the fuzz targets can compile them.
//
// Lines end at "\n" (one "\r" before it dropped); words are separated by Unicode white space;
// a trailing backslash does not join lines, so a continued instruction is read as its first
// line only, as the rules that use these readers intend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::app {

// The lines of a text; a final line without "\n" counts unchanged, and no empty line follows
// a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);
// The parts before and after the first `ch`, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> split_once_char(std::string_view text, char ch);
// The base reference of the first FROM line: its first later word not starting with "--".
// Nothing when no line is a FROM, or that first FROM names no such word.
std::optional<std::string_view> find_from_instruction(std::string_view dockerfile);
// The rest of the last line whose first word is `keyword` (ASCII case-insensitive), trimmed.
std::optional<std::string_view> last_instruction_argument(std::string_view dockerfile, std::string_view keyword);
// "[]" with any white space around and inside it.
bool is_empty_exec_form(std::string_view argument);
// True when some line is a WORKDIR with at least one argument word.
bool sets_workdir(std::string_view dockerfile);
// The last value an `ENV key=value` or `ENV key value` line gives `key`, read as an unsigned
// decimal (optional leading "+") of at most `max`; values that do not parse are ignored. Only
// the word right after ENV is looked at.
std::optional<std::uint64_t> last_env_number(std::string_view dockerfile, std::string_view key, std::uint64_t max);

// Why the bytes are not an aarch64 ELF executable, or nothing when they are one.
std::optional<std::string> check_aarch64_elf(std::string_view bytes);

}  // namespace tarnwick::app
