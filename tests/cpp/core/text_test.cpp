#include "core/text.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

TEST(Quoted, EscapesLikeATextLiteral) {
  struct Row {
    std::string in;
    const char* want;
  } rows[] = {
      {"plain", R"("plain")"},
      {"a\\b", R"("a\\b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"t\tn\nr\r", R"("t\tn\nr\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"é中", "\"é中\""},
      {"", R"("")"},
  };
  for (const auto& r : rows) EXPECT_EQ(core::quoted(r.in), r.want) << r.in;
}

TEST(Quoted, CharacterForm) {
  EXPECT_EQ(quoted_char(U'\n'), R"('\n')");
  EXPECT_EQ(quoted_char(U' '), "' '");
  EXPECT_EQ(quoted_char(U'\''), R"('\'')");
  EXPECT_EQ(quoted_char(U'"'), R"('"')");
  EXPECT_EQ(quoted_char(U'\\'), R"('\\')");
  EXPECT_EQ(quoted_char(U'\f'), R"('\u{c}')");
  EXPECT_EQ(quoted_char(U'é'), "'é'");
}

TEST(FloatForms, PlainAndDebug) {
  struct Row {
    double v;
    std::string plain;
    const char* debug;
  } rows[] = {
      {2.0, "2", "2.0"},
      {0.25, "0.25", "0.25"},
      {0.5, "0.5", "0.5"},
      {-1.0, "-1", "-1.0"},
      {-0.5, "-0.5", "-0.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {4.5, "4.5", "4.5"},
      {123456.789, "123456.789", "123456.789"},
      {1e-7, "0.0000001", "1e-7"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16"},
      {18446744073709551616.0, "18446744073709552000", "1.8446744073709552e19"},
      {1e30, "1000000000000000000000000000000", "1e30"},
      {1e300, "1" + std::string(300, '0'), "1e300"},
      {-18446744073709551616.0, "-18446744073709552000", "-1.8446744073709552e19"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(float_plain(r.v), r.plain) << r.debug;
    EXPECT_EQ(float_debug(r.v), r.debug) << r.debug;
  }
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(std::string_view("foob")), "Zm9vYg==");
  EXPECT_EQ(base64_encode(std::string_view("\xff\xfe\xfd", 3)), "//79");
}

TEST(Base64, StrictDecode) {
  EXPECT_EQ(base64_decode_strict("").value(), bytes(""));
  EXPECT_EQ(base64_decode_strict("Zg==").value(), bytes("f"));
  EXPECT_EQ(base64_decode_strict("Zm8=").value(), bytes("fo"));
  EXPECT_EQ(base64_decode_strict("Zm9vYmFy").value(), bytes("foobar"));
  EXPECT_EQ(base64_decode_strict("//79").value(), bytes("\xff\xfe\xfd"));
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "Zm-v",
                          "Zm_v", "=Zm9", "Zm=v", "Zg===", "Zm9v*mFyZg==", "Zm9vYmF\xffZg==", "Zm8=Zm9v"}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
  // Every byte value, through whole quads and a padded last one.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n : {std::size_t{255}, std::size_t{256}, std::size_t{254}}) {
    auto back = base64_decode_strict(base64_encode(std::string_view(all).substr(0, n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(std::string(back->begin(), back->end()), all.substr(0, n));
  }
}

// An obviously correct decoder: the six bits of every alphabet character in order, padding
// skipped wherever it stands, the text accepted only when it is exactly the encoding of the
// bytes that came out. Strict decoding must accept the same texts and give the same bytes.
std::optional<std::string> canonical_preimage(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=') continue;
    const auto v = alphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0xfff;
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>(bits >> held));
    }
  }
  if (base64_encode(bytes) != text) return std::nullopt;
  return bytes;
}

TEST(Base64, StrictDecodeAcceptsExactlyTheCanonicalEncodings) {
  // Short texts, and texts long enough for the block decoder with every tail after it; every
  // byte value put at every position of each.
  std::string raw;
  for (int i = 0; i < 301; ++i) raw.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t n : {0, 1, 2, 3, 4, 53, 54, 55, 56, 57, 58, 59, 80, 81, 82, 301}) {
    const std::string good = base64_encode(std::string_view(raw).substr(0, n));
    for (std::size_t at = 0; at <= good.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text = good;
        if (at < text.size()) {
          text[at] = static_cast<char>(b);
        } else if (b > 0) {
          break;  // the unchanged text, once
        }
        const auto want = canonical_preimage(text);
        const auto got = base64_decode_strict(text);
        std::string into = "left over";
        const bool ok = base64_decode_strict_into(text, into);
        ASSERT_EQ(got.has_value(), want.has_value()) << n << " " << at << " " << b;
        ASSERT_EQ(ok, want.has_value()) << n << " " << at << " " << b;
        if (want) {
          ASSERT_EQ(std::string(got->begin(), got->end()), *want) << n << " " << at << " " << b;
          ASSERT_EQ(into, *want) << n << " " << at << " " << b;
        }
      }
    }
  }
  // Cut short, or one quad too long.
  const std::string long_text = base64_encode(raw);
  for (std::size_t cut = 0; cut < long_text.size(); cut += 7) {
    EXPECT_EQ(base64_decode_strict(long_text.substr(0, cut)).has_value(), cut % 4 == 0) << cut;
  }
  EXPECT_FALSE(base64_decode_strict(long_text + "===="));
  EXPECT_FALSE(base64_decode_strict(long_text + "AA=="));  // data after the padded quad
}

TEST(Utf8Valid, AgreesWithTheLossyForm) {
  const std::string_view rows[] = {
      "",
      "plain ascii, long enough for whole words of eight",
      "caf\xc3\xa9 and \xe2\x82\xac and \xf0\x9f\x98\x80",
      "\xef\xbf\xbd is itself a replacement character",
      "ascii for eight\xff bytes then a stray byte",
      "\xc3",                  // cut short
      "\xc0\xaf",              // overlong
      "\xed\xa0\x80",          // a surrogate
      "\xf4\x90\x80\x80",      // above U+10FFFF
      "ok \xc3\xa9 then \x80", // a lone continuation after valid text
  };
  for (auto text : rows) EXPECT_EQ(utf8_valid(text), utf8_lossy(text) == text) << quoted(text);
}

TEST(Hex, LowerCase) {
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(hex_lower(std::string_view("")), "");
}

TEST(PercentEncode, KeepsUnreservedOnly) {
  EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_component("a b/c?d#e%f+g=h&i:j@k"), "a%20b%2Fc%3Fd%23e%25f%2Bg%3Dh%26i%3Aj%40k");
  EXPECT_EQ(percent_encode_component("é"), "%C3%A9");
  EXPECT_EQ(percent_encode_component(std::string_view("\0\x7f", 2)), "%00%7F");
  // The encoder leaves dot segments alone; the path checks refuse them.
  EXPECT_EQ(percent_encode_component(".."), "..");
}

TEST(TruncateChars, CountsScalarValues) {
  EXPECT_EQ(truncate_chars("éèê", 2), "éè");
  EXPECT_EQ(truncate_chars("éèê", 2).size(), 4u);
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("a😀b", 2), "a😀");
}

TEST(PathHasBackslash, Finds) {
  EXPECT_TRUE(path_has_backslash("a\\b"));
  EXPECT_FALSE(path_has_backslash("a/b"));
}

}  // namespace
}  // namespace tarnwick::core
