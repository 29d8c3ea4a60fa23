#include "core/redact.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace tarnwick::core {
namespace {

using Secrets = std::vector<std::string>;

TEST(RedactHead, MasksEverySecretFoundInTheWholeTextAndKeepsTheCut) {
  struct Row {
    const char* what;
    std::string text;
    std::size_t cut;
    Secrets secrets;
    std::string want;
  } rows[] = {
      {"inside", "rejected Authorization: Bearer tok-123 here", 100, {"tok-123"},
       "rejected Authorization: Bearer <redacted> here"},
      {"twice", "tok-123 and again tok-123.", 100, {"tok-123"}, "<redacted> and again <redacted>."},
      {"two secrets", "a=AAAA b=BBBB", 100, {"AAAA", "BBBB"}, "a=<redacted> b=<redacted>"},
      {"back to back", "tok-123tok-123", 100, {"tok-123"}, "<redacted><redacted>"},
      {"ends at the cut", "abc tok-123 xyz", 11, {"tok-123"}, "abc <redacted>"},
      {"begins at the cut: nothing of it shown", "abc tok-123", 4, {"tok-123"}, "abc "},
      {"straddles the cut: masked whole", "abc tok-123 xyz", 7, {"tok-123"}, "abc <redacted>"},
      {"straddles the cut by one byte", "abc tok-123 xyz", 5, {"tok-123"}, "abc <redacted>"},
      {"longer than the cut", "tok-123 xyz", 3, {"tok-123"}, "<redacted>"},
      {"the cut is zero", "tok-123", 0, {"tok-123"}, ""},
      {"past the cut only", "abcdef tok-123", 6, {"tok-123"}, "abcdef"},
      {"overlapping secrets", "x abcdef y", 100, {"abcd", "cdef"}, "x <redacted> y"},
      {"one inside another", "x abcdef y", 100, {"bcd", "abcdef"}, "x <redacted> y"},
      {"a secret overlapping itself", "xababay", 100, {"aba"}, "x<redacted>y"},
      {"overlap straddling the cut", "x abcdef y", 4, {"abcd", "cdef"}, "x <redacted>"},
      {"empty secret ignored", "abc", 100, {""}, "abc"},
      {"empty among others", "abc tok", 100, {"", "tok"}, "abc <redacted>"},
      {"no secrets", "abc", 2, {}, "ab"},
      {"absent secret", "abc", 100, {"zzz"}, "abc"},
      {"case matters", "TOK-123", 100, {"tok-123"}, "TOK-123"},
      {"multibyte around", "é tok-\xe2\x82\xac é", 100, {"tok-\xe2\x82\xac"}, "é <redacted> é"},
      {"multibyte next to it", "étok", 100, {"tok"}, "é<redacted>"},
  };
  for (const auto& r : rows) EXPECT_EQ(redact_head(r.text, r.cut, r.secrets), r.want) << r.what;
}

TEST(RedactHead, WithoutASecretBeforeTheCutIsTheCutItself) {
  const std::string text = "abcdefghij tok-123 klm";
  const Secrets secrets{"tok-123"};
  for (std::size_t cut = 0; cut <= 11; ++cut) EXPECT_EQ(redact_head(text, cut, secrets), text.substr(0, cut)) << cut;
  EXPECT_EQ(redact_secrets(text, secrets), "abcdefghij <redacted> klm");
}

TEST(QuoteBodyHead, DecodesLossilyAfterMasking) {
  struct Row {
    const char* what;
    std::string body;
    std::size_t max_bytes;
    Secrets secrets;
    std::string want;
  } rows[] = {
      // The cut splits "é" (two bytes): its lead byte becomes U+FFFD, as without secrets.
      {"split character", "tok abé", 7, {"tok"}, "<redacted> ab\xef\xbf\xbd"},
      {"secret with multibyte straddling", "ab tok\xc3\xa9x", 7, {"tok\xc3\xa9"}, "ab <redacted>"},
      {"invalid bytes kept as replacement", "\xff tok \xfe", 100, {"tok"}, "\xef\xbf\xbd <redacted> \xef\xbf\xbd"},
      {"secret holding invalid UTF-8", "a \xfftok b", 100, {"\xfftok"}, "a <redacted> b"},
  };
  for (const auto& r : rows) EXPECT_EQ(quote_body_head(r.body, r.max_bytes, r.secrets), r.want) << r.what;
  // With nothing to mask it is the plain quote: the first bytes, decoded lossily.
  const std::string body = "ab\xc3\xa9\xe2\x82\xac cd";
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    EXPECT_EQ(quote_body_head(body, cut, Secrets{"zz"}), utf8_lossy(body.substr(0, cut))) << cut;
  }
}

TEST(QuoteBodyHead, AFiveHundredAndTwelveByteCutShowsNoPrefixOfASecret) {
  const std::string secret = "SECRET-agent-token-0123456789";
  for (std::size_t at = 500; at <= 512; ++at) {
    const std::string body = std::string(at, 'x') + secret + " tail";
    const std::string quote = quote_body_head(body, 512, Secrets{secret});
    EXPECT_EQ(quote, std::string(at, 'x') + (at < 512 ? "<redacted>" : "")) << at;
    EXPECT_EQ(quote.find("SECRET"), std::string::npos) << at;
  }
}

TEST(RedactHeadChars, CutsAtCharactersOfTheText) {
  const Secrets secrets{"tok"};
  EXPECT_EQ(redact_head_chars("ééétok", 3, secrets), "ééé");
  EXPECT_EQ(redact_head_chars("éétok", 3, secrets), "éé<redacted>");
  EXPECT_EQ(redact_head_chars("é tok é", 100, secrets), "é <redacted> é");
  EXPECT_EQ(redact_head_chars("中文", 1, Secrets{}), "中");
}

}  // namespace
}  // namespace tarnwick::core
