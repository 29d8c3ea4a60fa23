// Text helpers shared by messages and wire formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::core {

// A text in double quotes with backslash, double quote and control characters escaped
// (\n, \r, \t, \0, others as \u{..}); how messages render a "quoted" value.
std::string quoted(std::string_view text);
// One character in single quotes with the same escapes (a single quote is escaped instead
// of a double quote).
std::string quoted_char(char32_t c);

// The shortest digits that read back as the same finite double, as the value
// 0.d1d2d3... x 10^(exponent + 1): digits "18446744073709552", exponent 19 for 2^64.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double finite);
// The digits laid out as a plain decimal: no exponent, no point for a whole number.
std::string plain_decimal(const ShortestDigits& d);

// Shortest round-trip digits, never an exponent, no point for a whole number (2, 0.25).
std::string float_plain(double value);
// Shortest round-trip digits with at least one digit after the point (-1.0), in exponent
// form (1.8446744073709552e19, 1e-5) when |v| >= 1e16 or 0 < |v| < 1e-4; NaN, inf, -inf.
std::string float_debug(double value);

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict standard base64: padding required, no white space, zero trailing bits; nothing
// on any fault.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);
// The same decoding written straight into `out`, replacing its contents; false on any fault
// (the contents are then unspecified).
bool base64_decode_strict_into(std::string_view text, std::string& out);

// Lower-case hexadecimal of the bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Keeps A-Z, a-z, 0-9, "-", ".", "_" and "~"; every other byte as "%XX" (upper-case hex).
std::string percent_encode_component(std::string_view text);

// The first n Unicode scalar values of a UTF-8 text (the whole text when shorter).
std::string truncate_chars(std::string_view text, std::size_t n);

// The text without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v).
std::string_view trim_ascii(std::string_view text) noexcept;

// The text with ASCII A-Z turned to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Equality without regard to ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// True when the text contains a backslash.
bool path_has_backslash(std::string_view text) noexcept;

// Decodes the next scalar value of UTF-8 text at `pos`, advancing it; U+FFFD for a bad
// sequence (one byte consumed).
char32_t next_scalar(std::string_view text, std::size_t& pos) noexcept;
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Whether the text is valid UTF-8, that is, whether utf8_lossy would give it back unchanged.
bool utf8_valid(std::string_view bytes) noexcept;

}  // namespace tarnwick::core
