/*
 * Parses JSON text in place as a pull reader. Callers ask for the type they expect next (the
 * `read` overloads, `list`, `object`, `record`, `variant`), and the Reader advances `pos_` through
 * `doc_`, validating as it goes. Every path that meets bad input calls `fail`, which records only
 * the first Fault with its line and column. Once `failed()` holds, each entry point returns false
 * at once, so a caller may chain calls and check once. Containers are counted against `kMaxDepth`
 * by `enter`, while `skip` walks unknown values with a heap stack.
 */
#include "core/json/reader.hpp"

#include <cstring>

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"

namespace tarnwick::core::json {
namespace {

// These are the four bytes JSON counts as whitespace; form feed and other Unicode spaces are not
// skipped.
bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at pos (lead byte >= 0x80), or 0 when it is invalid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t pos) noexcept {
  // `at` reads unchecked, so each `at(i)` for i > 0 is only reached after `cont(i)` has confirmed
  // that pos + i lies inside s.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  auto cont = [&](std::size_t i) { return pos + i < s.size() && (at(i) & 0xc0) == 0x80; };
  unsigned char b0 = at(0);
  // The lead ranges leave out 0xC0, 0xC1 and 0xF5 and above. The second-byte tests close the rest:
  // after 0xE0 it must be at least 0xA0 (overlong), after 0xED at most 0x9F (surrogates), after
  // 0xF0 at least 0x90 (overlong), and after 0xF4 at most 0x8F (above U+10FFFF).
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xe0 && at(1) < 0xa0) return 0;
    if (b0 == 0xed && at(1) > 0x9f) return 0;
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xf0 && at(1) < 0x90) return 0;
    if (b0 == 0xf4 && at(1) > 0x8f) return 0;
    return 4;
  }
  return 0;
}

// Returns -1 for a non-hex byte, which callers test as a sign.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values quoted in a fault text are clipped so a huge string or number cannot make the
// message huge. The secrets are looked for in the whole value first: masking the clipped
// piece would miss a secret that the clip cuts, and show its head.
constexpr std::size_t kQuoteLimit = 100;

}  // namespace

// Appends "..." only when `truncate_chars` finds the value longer than `kQuoteLimit` characters,
// so a reader can tell the quote is cut.
std::string Reader::clipped(std::string_view value) const {
  std::string out = redact_head_chars(value, kQuoteLimit, options_.secrets);
  if (truncate_chars(value, kQuoteLimit).size() < value.size()) out += "...";
  return out;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view doc, std::size_t offset) noexcept {
  if (offset > doc.size()) offset = doc.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (doc[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

std::string Fault::text() const { return fmt::format("{} at line {} column {}", what, line, column); }

std::string Fault::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", quoted(what), line, column);
}

// Only the first fault is kept, so later failures from callers unwinding after it leave the
// original wording and position. It always returns false, so callers can write `return fail(...)`.
bool Reader::fail(std::string what, std::size_t offset) {
  if (!fault_) {
    auto [line, column] = line_column(doc_, offset);
    fault_ = Fault{std::move(what), line, column};
  }
  return false;
}

// Reports at `doc_.size()`, so an early end points just past the last byte.
bool Reader::eof_fault(std::string_view while_parsing) {
  return fail(fmt::format("EOF while parsing {}", while_parsing), doc_.size());
}

void Reader::skip_ws() noexcept {
  while (pos_ < doc_.size() && is_ws(doc_[pos_])) ++pos_;
}

// Lets callers note where the next value begins, after leading whitespace, for their own fault
// positions.
std::size_t Reader::next_offset() {
  skip_ws();
  return pos_;
}

// Depth rises before the check, so the container that would be `kMaxDepth` + 1 deep is refused at
// its opening bracket. Each successful `enter` is paired with `leave` when that container closes.
bool Reader::enter(std::size_t offset) {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded", offset);
  return true;
}

// Matches byte by byte: a document that ends inside the word gives an EOF fault, and a wrong byte
// gives an invalid literal at that byte, so "nulx" fails at the x.
bool Reader::scan_literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= doc_.size()) return eof_fault("a value");
    if (doc_[pos_ + i] != word[i]) return fail("invalid literal", pos_ + i);
  }
  pos_ += word.size();
  return true;
}

// Checks only the JSON number grammar and records the token's span, its sign and whether it has a
// fraction or exponent; converting is left to the `read` overloads. A leading 0 may not be
// followed by another digit, so "01" fails at the 1. A '.' or 'e' needs at least one digit after
// it, so "1." and "1e" fail.
bool Reader::scan_number(NumberToken& tok) {
  tok = NumberToken{};
  tok.begin = pos_;
  if (pos_ < doc_.size() && doc_[pos_] == '-') {
    tok.negative = true;
    ++pos_;
  }
  auto digits = [&]() -> bool {
    if (pos_ >= doc_.size()) return eof_fault("a value");
    if (!is_digit(doc_[pos_])) return fail("invalid number", pos_);
    while (pos_ < doc_.size() && is_digit(doc_[pos_])) ++pos_;
    return true;
  };
  if (pos_ < doc_.size() && doc_[pos_] == '0') {
    ++pos_;
    if (pos_ < doc_.size() && is_digit(doc_[pos_])) return fail("invalid number", pos_);
  } else if (!digits()) {
    return false;
  }
  if (pos_ < doc_.size() && doc_[pos_] == '.') {
    tok.integer = false;
    ++pos_;
    if (!digits()) return false;
  }
  if (pos_ < doc_.size() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
    tok.integer = false;
    ++pos_;
    if (pos_ < doc_.size() && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  tok.end = pos_;
  return true;
}

namespace {

// The first byte at or after `at` that a string scan must look at: a quote, a backslash, a
// control character or a byte of a multi-byte sequence. Eight bytes at a time, as long
// strings (whole command outputs) are mostly plain ASCII.
std::size_t skip_plain(std::string_view doc, std::size_t at) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = doc.data();
  const std::size_t n = doc.size();
  // Each word is tested for all eight bytes at once. XOR with a repeated quote or backslash turns
  // those bytes to zero, and subtracting `kOnes` then sets a zero byte's high bit. Subtracting
  // 0x20 does the same for bytes below 0x20, and OR-ing w itself catches bytes at or above 0x80.
  // The word test only decides when to stop the fast loop; the byte loop below finds the exact
  // byte.
  while (at + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + at, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    // A byte is special when it is below 0x20, has its high bit set, or equals '"' or '\\'.
    const std::uint64_t special =
        ((w - kOnes * 0x20) | w | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
    if (special != 0) break;
    at += 8;
  }
  // Finishes one byte at a time, both the tail shorter than eight bytes and the word that held a
  // special byte.
  while (at < n) {
    auto c = static_cast<unsigned char>(p[at]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++at;
  }
  return at;
}

}  // namespace

bool Reader::escaped_ascii_run(std::string* out) {
  // Binary output arrives as runs of \u00XX escapes, six bytes for each byte: decoded a
  // block at a time here. Anything else (another escape, a code point above 0x7F, a short
  // tail) is left to the general path, which also words every fault.
  char block[256];
  std::size_t k = 0;
  const std::size_t start = pos_;
  const char* p = doc_.data();
  while (pos_ + 6 <= doc_.size() && p[pos_] == '\\' && p[pos_ + 1] == 'u' && p[pos_ + 2] == '0' && p[pos_ + 3] == '0') {
    const int hi = hex_digit(p[pos_ + 4]);
    const int lo = hex_digit(p[pos_ + 5]);
    if (hi < 0 || hi > 7 || lo < 0) break;
    block[k++] = static_cast<char>(hi << 4 | lo);
    pos_ += 6;
    // The 256-byte block is appended whenever it fills, so a run of any length needs only this
    // fixed buffer. With a null out, the escapes are only validated and skipped.
    if (k == sizeof block) {
      if (out) out->append(block, k);
      k = 0;
    }
  }
  if (out && k > 0) out->append(block, k);
  // True when at least one escape was consumed; `scan_string` then restarts its plain run at the
  // new position.
  return pos_ != start;
}

bool Reader::next_is_string() {
  skip_ws();
  return pos_ < doc_.size() && doc_[pos_] == '"';
}

// Expects `pos_` on the opening quote. `run` marks the start of bytes copied unchanged, and
// `flush` appends them in one go before each escape and at the closing quote, so plain ASCII and
// valid UTF-8 are not copied byte by byte. With out null, the string is validated and skipped
// only.
bool Reader::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  std::size_t run = pos_;
  auto flush = [&] {
    if (out) out->append(doc_.data() + run, pos_ - run);
  };
  for (;;) {
    pos_ = skip_plain(doc_, pos_);
    if (pos_ >= doc_.size()) return eof_fault("a string");
    auto c = static_cast<unsigned char>(doc_[pos_]);
    if (c == '"') {
      flush();
      ++pos_;
      return true;
    }
    if (c == '\\') {
      flush();
      if (escaped_ascii_run(out)) {
        run = pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= doc_.size()) return eof_fault("a string");
      char e = doc_[pos_];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return fail("invalid escape", pos_);
      }
      if (plain != 0) {
        if (out) out->push_back(plain);
        ++pos_;
        run = pos_;
        continue;
      }
      ++pos_;  // past 'u'
      auto hex4 = [&](char32_t& value) -> bool {
        value = 0;
        for (int i = 0; i < 4; ++i) {
          if (pos_ >= doc_.size()) return eof_fault("a string");
          int d = hex_digit(doc_[pos_]);
          if (d < 0) return fail("invalid escape", pos_);
          value = (value << 4) | static_cast<char32_t>(d);
          ++pos_;
        }
        return true;
      };
      char32_t cp = 0;
      // `pos_` is just past the 'u', so `escape_at` is this escape's backslash, and surrogate
      // faults point at the escape's start.
      std::size_t escape_at = pos_ - 2;
      if (!hex4(cp)) return false;
      if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone trailing surrogate in hex escape", escape_at);
      if (cp >= 0xd800 && cp <= 0xdbff) {
        if (pos_ >= doc_.size()) return eof_fault("a string");
        if (doc_[pos_] != '\\') return fail("lone leading surrogate in hex escape", escape_at);
        if (pos_ + 1 >= doc_.size()) return eof_fault("a string");
        if (doc_[pos_ + 1] != 'u') return fail("lone leading surrogate in hex escape", escape_at);
        pos_ += 2;
        char32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xdc00 || low > 0xdfff) return fail("lone leading surrogate in hex escape", escape_at);
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      }
      if (out) append_utf8(*out, cp);
      run = pos_;
      continue;
    }
    // Raw bytes below 0x20 are refused inside a string; they must appear escaped.
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // A multi-byte sequence stays in the plain run once validated; an invalid one is reported at
    // its lead byte.
    std::size_t len = utf8_sequence(doc_, pos_);
    if (len == 0) return fail("invalid unicode code point", pos_);
    pos_ += len;
  }
}

bool Reader::scan_key(std::string& scratch, std::string_view& key) {
  // Keys are short and seldom escaped: take a view when the key is plain ASCII.
  std::size_t begin = pos_ + 1;
  std::size_t i = begin;
  while (i < doc_.size()) {
    auto c = static_cast<unsigned char>(doc_[i]);
    if (c == '"') {
      // Fast path: the key contains no escape, control or non-ASCII byte, so it is returned as a
      // view into `doc_` without copying.
      key = doc_.substr(begin, i - begin);
      pos_ = i + 1;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  // Any other key is decoded by `scan_string` from the opening quote into `scratch`. The key then
  // views `scratch`, so it is valid only until `scratch` is next cleared.
  scratch.clear();
  if (!scan_string(&scratch)) return false;
  key = scratch;
  return true;
}

// Consumes the value that does not fit, so the fault can name its kind, then reports at the
// value's start. For example, expecting a string and finding 42 gives "invalid type: integer `42`,
// expected a string". A malformed value reports its own scan fault instead. Containers are named
// without being consumed, and a string's text is shown only when `options_.quote_strings` is set.
bool Reader::invalid_type(std::string_view expected) {
  if (failed()) return false;
  skip_ws();
  std::size_t at = pos_;
  if (pos_ >= doc_.size()) return eof_fault("a value");
  std::string unexpected;
  switch (doc_[pos_]) {
    case 'n':
      if (!scan_literal("null")) return false;
      unexpected = "null";
      break;
    case 't':
      if (!scan_literal("true")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      if (!scan_literal("false")) return false;
      unexpected = "boolean `false`";
      break;
    case '"': {
      std::string text;
      if (!scan_string(options_.quote_strings ? &text : nullptr)) return false;
      unexpected = options_.quote_strings ? "string " + quoted(clipped(text)) : std::string("string");
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: {
      if (doc_[pos_] != '-' && !is_digit(doc_[pos_])) return fail("expected value", at);
      NumberToken tok;
      if (!scan_number(tok)) return false;
      auto lit = clipped(doc_.substr(tok.begin, tok.end - tok.begin));
      unexpected = tok.integer ? fmt::format("integer `{}`", lit) : fmt::format("floating point `{}`", lit);
    }
  }
  return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected), at);
}

// Consumes null when the next byte is 'n'. After any fault, including one raised by this
// `scan_literal`, it returns true, so callers check `failed()` afterwards, as `variant` does.
bool Reader::take_null() {
  if (failed()) return true;
  skip_ws();
  if (pos_ < doc_.size() && doc_[pos_] == 'n') {
    scan_literal("null");
    return true;
  }
  return false;
}

// `out` is cleared only once a string is known to follow, so a type mismatch leaves it untouched.
bool Reader::read(std::string& out) {
  if (failed()) return false;
  skip_ws();
  if (pos_ >= doc_.size() || doc_[pos_] != '"') return invalid_type("a string");
  out.clear();
  return scan_string(&out);
}

bool Reader::read(bool& out) {
  if (failed()) return false;
  skip_ws();
  if (pos_ < doc_.size() && doc_[pos_] == 't') {
    out = true;
    return scan_literal("true");
  }
  if (pos_ < doc_.size() && doc_[pos_] == 'f') {
    out = false;
    return scan_literal("false");
  }
  return invalid_type("a boolean");
}

// Reads the digits itself, so every value up to max is exact; before each step, value must not
// exceed (UINT64_MAX - d) / 10. For u32, "4294967296" is one above max and "-5" is negative, and
// both give invalid value. "-0" gives 0, and "1.0" is refused as floating point before any digit
// is read.
bool Reader::unsigned_value(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (failed()) return false;
  skip_ws();
  if (pos_ >= doc_.size() || (doc_[pos_] != '-' && !is_digit(doc_[pos_]))) return invalid_type(expected);
  std::size_t at = pos_;
  NumberToken tok;
  if (!scan_number(tok)) return false;
  std::string_view lit = doc_.substr(tok.begin, tok.end - tok.begin);
  if (!tok.integer) return fail(fmt::format("invalid type: floating point `{}`, expected {}", clipped(lit), expected), at);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : tok.negative ? lit.substr(1) : lit) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      overflow = true;
      break;
    }
    value = value * 10 + d;
  }
  // "-0" is zero, not a negative number.
  if (overflow || value > max || (tok.negative && value != 0)) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", clipped(lit), expected), at);
  }
  out = value;
  return true;
}

bool Reader::read(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!unsigned_value(std::numeric_limits<std::uint32_t>::max(), "u32", v)) return false;
  // `unsigned_value` has already refused anything above the u32 maximum, so this cast keeps every
  // bit.
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Reader::read(std::uint64_t& out) {
  return unsigned_value(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool Reader::read(std::int32_t& out) {
  if (failed()) return false;
  skip_ws();
  if (pos_ >= doc_.size() || (doc_[pos_] != '-' && !is_digit(doc_[pos_]))) return invalid_type("i32");
  std::size_t at = pos_;
  NumberToken tok;
  if (!scan_number(tok)) return false;
  std::string_view lit = doc_.substr(tok.begin, tok.end - tok.begin);
  if (!tok.integer) return fail(fmt::format("invalid type: floating point `{}`, expected i32", clipped(lit)), at);
  // Accumulates in 64 bits and stops once the magnitude passes 2^32, long before overflow. The
  // limit is then 2^31 for a negative number and 2^31 - 1 for a positive one, so "-2147483648" is
  // accepted and "2147483648" refused.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : tok.negative ? lit.substr(1) : lit) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::uint64_t{1} << 32)) {
      overflow = true;
      break;
    }
  }
  std::uint64_t limit = tok.negative ? (std::uint64_t{1} << 31) : (std::uint64_t{1} << 31) - 1;
  if (overflow || magnitude > limit) {
    return fail(fmt::format("invalid value: integer `{}`, expected i32", clipped(lit)), at);
  }
  // Negation goes through int64, so a magnitude of 2^31 becomes INT32_MIN without overflowing an
  // int32.
  out = tok.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude)) : static_cast<std::int32_t>(magnitude);
  return true;
}

bool Reader::read(double& out) {
  if (failed()) return false;
  skip_ws();
  if (pos_ >= doc_.size() || (doc_[pos_] != '-' && !is_digit(doc_[pos_]))) return invalid_type("f64");
  std::size_t at = pos_;
  NumberToken tok;
  if (!scan_number(tok)) return false;
  std::string_view lit = doc_.substr(tok.begin, tok.end - tok.begin);
  double value = 0;
  // `from_chars` reports out of range for both underflow and overflow; the branch below tells them
  // apart from the literal itself.
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small a magnitude reads as zero; too large is refused. The decimal exponent of
    // the first significant digit tells which.
    std::size_t i = tok.negative ? 1 : 0;
    long long lead = 0;  // position of the first significant digit relative to the point
    bool seen_point = false;
    bool significant = false;
    long long int_digits = 0;
    long long frac_zeros = 0;
    for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
      if (lit[i] == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_point) {
        if (significant || lit[i] != '0') {
          significant = true;
          ++int_digits;
        }
      } else if (!significant) {
        if (lit[i] == '0') {
          ++frac_zeros;
        } else {
          significant = true;
        }
      }
    }
    // `lead` is the decimal position of the first significant digit: the count of integer digits
    // after leading zeros, or minus the zeros right after the point. For "0.001e-320", lead is -2
    // and the exponent -320, so the sum is negative and the value reads as 0.0. For "1e400", lead
    // 1 plus 400 is refused.
    lead = int_digits > 0 ? int_digits : -frac_zeros;
    long long exponent = 0;
    if (i < lit.size()) {
      ++i;
      bool neg = false;
      if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
      for (; i < lit.size(); ++i) {
        // Exponent digits stop accumulating at 100000000, so a long exponent cannot overflow the
        // long long; a value that size already settles the sign test below.
        if (exponent < 100000000) exponent = exponent * 10 + (lit[i] - '0');
      }
      if (neg) exponent = -exponent;
    }
    if (lead + exponent < 0) {
      // Keeps the literal's sign, so "-1e-400" gives -0.0.
      out = tok.negative ? -0.0 : 0.0;
      return true;
    }
    return fail("number out of range", at);
  }
  // Any other `from_chars` failure, or a parse that stops short of the token's end, is an invalid
  // number at the token start.
  if (ec != std::errc() || end != lit.data() + lit.size()) return fail("invalid number", at);
  out = value;
  return true;
}

bool Reader::read(TextMap& out) {
  out.clear();
  return object("a map", [&](std::string_view key, std::size_t) {
    std::string value;
    if (!read(value)) return false;
    // A key given twice keeps the later value.
    out.insert_or_assign(std::string(key), std::move(value));
    return true;
  });
}

// `each` must consume exactly one element per call, while this loop handles the brackets and the
// commas between them. An empty list never calls `each`, and a comma before ']' is refused as a
// trailing comma.
bool Reader::list(FnRef<bool()> each) {
  if (failed()) return false;
  skip_ws();
  if (pos_ >= doc_.size() || doc_[pos_] != '[') return invalid_type("a sequence");
  if (!enter(pos_)) return false;
  ++pos_;
  skip_ws();
  if (pos_ >= doc_.size()) return eof_fault("a list");
  if (doc_[pos_] == ']') {
    ++pos_;
    leave();
    return true;
  }
  for (;;) {
    if (!each()) return false;
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("a list");
    char c = doc_[pos_];
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (pos_ >= doc_.size()) return eof_fault("a list");
      if (doc_[pos_] == ']') return fail("trailing comma", pos_);
      continue;
    }
    if (c == ']') {
      ++pos_;
      leave();
      return true;
    }
    return fail("expected `,` or `]`", pos_);
  }
}

// `member` receives each key and the offset of its opening quote, and must consume the value
// itself; `expected` words the fault when no object follows. `scratch` is reused for every key, so
// a key view must not be kept after `member` returns.
bool Reader::object(std::string_view expected, FnRef<bool(std::string_view, std::size_t)> member) {
  if (failed()) return false;
  skip_ws();
  if (pos_ >= doc_.size() || doc_[pos_] != '{') return invalid_type(expected);
  if (!enter(pos_)) return false;
  ++pos_;
  skip_ws();
  if (pos_ >= doc_.size()) return eof_fault("an object");
  if (doc_[pos_] == '}') {
    ++pos_;
    leave();
    return true;
  }
  std::string scratch;
  for (;;) {
    if (doc_[pos_] != '"') return fail("key must be a string", pos_);
    std::size_t key_at = pos_;
    std::string_view key;
    if (!scan_key(scratch, key)) return false;
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("an object");
    if (doc_[pos_] != ':') return fail("expected `:`", pos_);
    ++pos_;
    if (!member(key, key_at)) return false;
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("an object");
    char c = doc_[pos_];
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (pos_ >= doc_.size()) return eof_fault("an object");
      if (doc_[pos_] == '}') return fail("trailing comma", pos_);
      continue;
    }
    if (c == '}') {
      ++pos_;
      leave();
      return true;
    }
    return fail("expected `,` or `}`", pos_);
  }
}

// Accepts an object by member name or, when `shape.positional` is set, an array in member order.
// `seen` holds one bit per member, by its index in `shape.members`. Unknown keys are skipped with
// `skip()`, and a repeated known key is a duplicate field. After the closing brace, each member
// set in `shape.required` but not in `seen` is a missing field, reported at that brace.
bool Reader::record(const RecordShape& shape, FnRef<bool(std::size_t)> member) {
  if (failed()) return false;
  skip_ws();
  if (pos_ < doc_.size() && doc_[pos_] == '{') {
    std::uint64_t seen = 0;
    auto on_key = [&](std::string_view key, std::size_t key_at) -> bool {
      std::size_t index = 0;
      while (index < shape.members.size() && shape.members[index] != key) ++index;
      if (index == shape.members.size()) return skip();
      std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return fail(fmt::format("duplicate field `{}`", key), key_at);
      seen |= bit;
      return member(index);
    };
    if (!object("", on_key)) return false;
    // `object` has just passed the closing brace, so pos_ - 1 is the brace's offset.
    std::size_t close_at = pos_ - 1;
    for (std::size_t i = 0; i < shape.members.size(); ++i) {
      std::uint64_t bit = std::uint64_t{1} << i;
      if ((shape.required & bit) && !(seen & bit)) {
        return fail(fmt::format("missing field `{}`", shape.members[i]), close_at);
      }
    }
    return true;
  }
  if (pos_ < doc_.size() && doc_[pos_] == '[' && shape.positional) {
    if (!enter(pos_)) return false;
    ++pos_;
    const std::size_t n = shape.members.size();
    auto too_few = [&](std::size_t got) {
      return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", got, shape.name, n,
                              n == 1 ? "" : "s"),
                  pos_);
    };
    // Exactly n elements are read. A ']' before the n-th gives invalid length with the count read
    // so far; for example, [1] for a 2-member struct gives "invalid length 1, expected struct
    // <name> with 2 elements".
    for (std::size_t i = 0; i < n; ++i) {
      skip_ws();
      if (pos_ >= doc_.size()) return eof_fault("a list");
      if (i > 0) {
        if (doc_[pos_] == ']') return too_few(i);
        if (doc_[pos_] != ',') return fail("expected `,` or `]`", pos_);
        ++pos_;
        skip_ws();
        if (pos_ >= doc_.size()) return eof_fault("a list");
        if (doc_[pos_] == ']') return fail("trailing comma", pos_);
      } else if (doc_[pos_] == ']') {
        return too_few(0);
      }
      if (!member(i)) return false;
    }
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("a list");
    if (doc_[pos_] == ']') {
      ++pos_;
      leave();
      return true;
    }
    // An extra element is reported as trailing characters at its first byte, past its comma; a
    // comma followed by ']' is a trailing comma instead.
    if (doc_[pos_] != ',') return fail("expected `,` or `]`", pos_);
    ++pos_;
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("a list");
    if (doc_[pos_] == ']') return fail("trailing comma", pos_);
    return fail("trailing characters", pos_);
  }
  return invalid_type(fmt::format("struct {}", shape.name));
}

// Accepts a unit variant either as a bare string or as a one-key object whose value is null, such
// as "Fast" or {"Fast": null}. `index` gets the name's position in `names`, and an unknown name is
// reported with every name listed in order.
bool Reader::variant(std::string_view expected, std::span<const std::string_view> names, std::size_t& index) {
  if (failed()) return false;
  auto find = [&](std::string_view word, std::size_t at) -> bool {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == word) {
        index = i;
        return true;
      }
    }
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return fail(fmt::format("unknown variant `{}`, expected one of {}", clipped(word), list), at);
  };
  skip_ws();
  if (pos_ < doc_.size() && doc_[pos_] == '"') {
    std::size_t at = pos_;
    std::string word;
    if (!scan_string(&word)) return false;
    return find(word, at);
  }
  if (pos_ < doc_.size() && doc_[pos_] == '{') {
    if (!enter(pos_)) return false;
    ++pos_;
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("an object");
    if (doc_[pos_] != '"') return fail("key must be a string", pos_);
    std::size_t at = pos_;
    std::string scratch;
    std::string_view key;
    if (!scan_key(scratch, key)) return false;
    if (!find(key, at)) return false;
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("an object");
    if (doc_[pos_] != ':') return fail("expected `:`", pos_);
    ++pos_;
    if (!take_null()) return invalid_type("unit variant");
    // `take_null` returns true after a fault, so `failed()` is checked here to catch a malformed
    // null.
    if (failed()) return false;
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("an object");
    if (doc_[pos_] != '}') return fail("expected `}`", pos_);
    ++pos_;
    leave();
    return true;
  }
  return invalid_type(expected);
}

// Walks one value of any shape without building it, using `open` as an explicit stack of '{' and
// '[' in place of recursion. When `raw` is given, it receives the exact text of the value, with
// leading whitespace excluded.
bool Reader::skip(std::string_view* raw) {
  if (failed()) return false;
  skip_ws();
  const std::size_t start = pos_;
  // Open containers, innermost last; kept on the heap so a deep unknown value cannot
  // exhaust the stack.
  std::string open;
  auto inside = [&] { return open.back() == '{' ? "an object" : "a list"; };
  auto object_key = [&]() -> bool {
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("an object");
    if (doc_[pos_] != '"') return fail("key must be a string", pos_);
    if (!scan_string(nullptr)) return false;
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault("an object");
    if (doc_[pos_] != ':') return fail("expected `:`", pos_);
    ++pos_;
    return true;
  };
  for (;;) {
    // One value.
    skip_ws();
    if (pos_ >= doc_.size()) return eof_fault(open.empty() ? "a value" : inside());
    bool scalar = true;
    // Empty containers are finished on the spot and count as scalars. A non-empty one is pushed,
    // and for an object its first key and colon are read, so the next pass reads a value.
    switch (doc_[pos_]) {
      case '{':
        ++pos_;
        skip_ws();
        if (pos_ < doc_.size() && doc_[pos_] == '}') {
          ++pos_;
          break;
        }
        open.push_back('{');
        if (!object_key()) return false;
        scalar = false;
        break;
      case '[':
        ++pos_;
        skip_ws();
        if (pos_ < doc_.size() && doc_[pos_] == ']') {
          ++pos_;
          break;
        }
        open.push_back('[');
        scalar = false;
        break;
      case '"':
        if (!scan_string(nullptr)) return false;
        break;
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      default: {
        if (doc_[pos_] != '-' && !is_digit(doc_[pos_])) return fail("expected value", pos_);
        NumberToken tok;
        if (!scan_number(tok)) return false;
      }
    }
    if (!scalar) continue;
    // After a value: close containers or move to the next element.
    bool next = false;
    // After a scalar, this closes as many containers as end here, or takes one comma and, inside
    // an object, the next key. `next` then sends the outer loop back for the following value, and
    // once `open` empties the whole value is done.
    while (!open.empty() && !next) {
      skip_ws();
      if (pos_ >= doc_.size()) return eof_fault(inside());
      char c = doc_[pos_];
      char close = open.back() == '{' ? '}' : ']';
      if (c == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return fail(open.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`", pos_);
      ++pos_;
      skip_ws();
      if (pos_ < doc_.size() && doc_[pos_] == close) return fail("trailing comma", pos_);
      if (open.back() == '{' && !object_key()) return false;
      next = true;
    }
    if (!next) break;
  }
  if (raw) *raw = doc_.substr(start, pos_ - start);
  return true;
}

// Meant for after the top-level value: only whitespace may follow, so "{} x" fails with trailing
// characters at the x.
bool Reader::finish() {
  if (failed()) return false;
  skip_ws();
  if (pos_ < doc_.size()) return fail("trailing characters", pos_);
  return true;
}

}  // namespace tarnwick::core::json
