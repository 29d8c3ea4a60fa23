#include "core/text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

namespace tarnwick::core {
namespace {

void escape_into(std::string& out, char32_t c, char32_t quote) {
  switch (c) {
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == quote) {
    out += '\\';
    append_utf8(out, c);
    return;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}

// Shortest round-trip digits in the form chosen, as to_chars gives them.
std::string shortest(double v, std::chars_format form) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, form);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 character; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kB64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// A character's six bits already shifted to where they land in its quad's 24 bits, one
// table per place in the quad, so a quad is four loads and three ORs. A byte outside the
// alphabet sets bit 31 instead, so one OR over a whole run says whether it was clean.
constexpr std::uint32_t kNotB64 = 0x80000000u;
constexpr std::array<std::uint32_t, 256> quad_place(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const int v = kB64Values[i];
    t[i] = v < 0 ? kNotB64 : static_cast<std::uint32_t>(v) << shift;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kPlace0 = quad_place(18), kPlace1 = quad_place(12),
                                         kPlace2 = quad_place(6), kPlace3 = quad_place(0);

std::uint32_t quad_bits(const unsigned char* q) noexcept {
  return kPlace0[q[0]] | kPlace1[q[1]] | kPlace2[q[2]] | kPlace3[q[3]];
}

void store_be32(unsigned char* out, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(out, &v, 4);
}
void store_be64(unsigned char* out, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, 8);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNWICK_BASE64_AVX2 1

// Whole 32-character blocks, 24 bytes out of each, with AVX2: each character's class is
// looked up by its two nibbles (a character is outside the alphabet exactly when the two
// lookups share a bit), its value is the character plus an offset chosen by its high
// nibble, and multiply-adds pack four 6-bit values into three bytes. Decodes while at least
// `limit` characters remain after a block (each store writes 8 spare bytes that later quads
// overwrite) and answers the characters decoded; `bad` collects the faults.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t size,
                                                                std::size_t limit, unsigned char* out,
                                                                bool& bad) noexcept {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                          0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // "/" shares its high nibble with "+" and gets an index of its own (the nibble minus one).
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  __m256i faults = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 + limit <= size; i += 32, out += 24) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    faults = _mm256_or_si256(faults, _mm256_and_si256(lo, hi));
    const __m256i is_slash = _mm256_cmpeq_epi8(text, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles));
    text = _mm256_add_epi8(text, roll);
    __m256i packed = _mm256_madd_epi16(_mm256_maddubs_epi16(text, pack_pairs), pack_quads);
    packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(packed, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }
  if (!_mm256_testz_si256(faults, faults)) bad = true;
  return i;
}

bool has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Strict decoding into `out`, which has room for text.size() / 4 * 3 bytes; the number of
// bytes written, or nothing on any fault (the bytes written so far are then meaningless).
std::optional<std::size_t> decode_strict_to(std::string_view t, unsigned char* out) noexcept {
  if (t.size() % 4 != 0) return std::nullopt;
  if (t.empty()) return std::size_t{0};
  const auto* in = reinterpret_cast<const unsigned char*>(t.data());
  const std::size_t last = t.size() - 4;  // the last quad, the only one that may hold padding
  std::size_t o = 0;
  std::uint32_t seen = 0;
  std::size_t i = 0;
#ifdef TARNWICK_BASE64_AVX2
  // Blocks while eight spare bytes still land inside the output: 40 characters, 30 bytes,
  // must follow each block before the last quad.
  if (last >= 72 && has_avx2()) {
    bool bad = false;
    i = decode_blocks_avx2(in, last, 40, out, bad);
    if (bad) return std::nullopt;
    o = i / 4 * 3;
  }
#endif
  // Every quad but the last, checked once at the end. Two quads make six bytes, stored as
  // eight whose last two the next quads overwrite: the loop stops while at least one quad
  // follows (three bytes at least), so the spare bytes stay inside the output.
  for (; i + 8 < last; i += 8, o += 6) {
    const std::uint32_t a = quad_bits(in + i), b = quad_bits(in + i + 4);
    seen |= a | b;
    store_be64(out + o, (static_cast<std::uint64_t>(a) << 40) | (static_cast<std::uint64_t>(b) << 16));
  }
  for (; i < last; i += 4, o += 3) {
    const std::uint32_t n = quad_bits(in + i);
    seen |= n;
    store_be32(out + o, n << 8);
  }
  if (seen & kNotB64) return std::nullopt;
  // The last quad: "xxxx", "xxx=" or "xx==", the bits the padding drops all zero.
  const unsigned char* q = in + last;
  int pad = 0;
  if (q[3] == '=') pad = q[2] == '=' ? 2 : 1;
  int v[4];
  for (int k = 0; k < 4 - pad; ++k) {
    v[k] = kB64Values[q[k]];
    if (v[k] < 0) return std::nullopt;
  }
  for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
  if (pad == 2 && (v[1] & 0x0f) != 0) return std::nullopt;
  if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                          (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
  out[o++] = static_cast<unsigned char>(n >> 16);
  if (pad < 2) out[o++] = static_cast<unsigned char>(n >> 8);
  if (pad < 1) out[o++] = static_cast<unsigned char>(n);
  return o;
}

// The length of the ASCII run at the front: 32 bytes a step while they are all ASCII (one
// test for four words), then eight, then one.
std::size_t ascii_prefix(std::string_view s) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto word = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    return w;
  };
  std::size_t i = 0;
  while (i + 32 <= s.size() && ((word(i) | word(i + 8) | word(i + 16) | word(i + 24)) & kHigh) == 0) i += 32;
  while (i + 8 <= s.size() && (word(i) & kHigh) == 0) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

char32_t next_scalar(std::string_view s, std::size_t& pos) noexcept {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xfffd;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xfffd;
  }
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xc0) != 0x80) {
      ++pos;
      return 0xfffd;
    }
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    ++pos;
    return 0xfffd;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool utf8_valid(std::string_view bytes) noexcept {
  for (std::size_t pos = ascii_prefix(bytes); pos < bytes.size();) {
    const std::size_t start = pos;
    if (next_scalar(bytes, pos) == 0xfffd && bytes.substr(start, pos - start) != "\xef\xbf\xbd") return false;
    pos += ascii_prefix(bytes.substr(pos));
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // ASCII passes unchanged in bulk; decoding starts at the first byte above it.
  const std::size_t ascii = ascii_prefix(bytes);
  if (ascii == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, ascii));
  for (std::size_t pos = ascii; pos < bytes.size();) {
    std::size_t start = pos;
    char32_t c = next_scalar(bytes, pos);
    if (c == 0xfffd && !(pos - start == 3 && bytes.substr(start, 3) == "\xef\xbf\xbd")) {
      append_utf8(out, c);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t pos = 0; pos < text.size();) escape_into(out, next_scalar(text, pos), U'"');
  out += '"';
  return out;
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  escape_into(out, c, U'\'');
  out += '\'';
  return out;
}

ShortestDigits shortest_digits(double v) {
  // Fixed notation from the standard formatter may spell out a large double's exact binary
  // value (1e30 as 1000000000000000019884624838656), so the digits come from the scientific
  // form, "d.ddde+XX".
  std::string s = shortest(v, std::chars_format::scientific);
  ShortestDigits out;
  std::size_t i = 0;
  if (s[0] == '-') {
    out.negative = true;
    i = 1;
  }
  auto e = s.find('e');
  for (std::size_t j = i; j < e; ++j)
    if (s[j] != '.') out.digits += s[j];
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), out.exponent);
  return out;
}

std::string plain_decimal(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  const auto& digits = d.digits;
  int point = d.exponent + 1;  // digits before the point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string float_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return plain_decimal(shortest_digits(v));
}

std::string float_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  auto d = shortest_digits(v);
  double a = std::fabs(v);
  if (a != 0.0 && (a >= 1e16 || a < 1e-4)) {
    // 1.8446744073709552e19, 1e-5: no plus sign, no leading zeros in the exponent.
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
  }
  std::string s = plain_decimal(d);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string base64_encode(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (b.size() - i == 1) {
    std::uint32_t n = b[i] << 16;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view t) {
  std::vector<std::uint8_t> out(t.size() / 4 * 3);
  auto n = decode_strict_to(t, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

bool base64_decode_strict_into(std::string_view t, std::string& out) {
  bool ok = true;
  // The bytes are written once, straight into the string: no zero fill before them.
  auto decode = [&](char* p, std::size_t) -> std::size_t {
    auto n = decode_strict_to(t, reinterpret_cast<unsigned char*>(p));
    ok = n.has_value();
    return n.value_or(0);
  };
  out.resize_and_overwrite(t.size() / 4 * 3, decode);
  return ok;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

std::string_view trim_ascii(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool path_has_backslash(std::string_view text) noexcept { return text.find('\\') != std::string_view::npos; }

}  // namespace tarnwick::core
