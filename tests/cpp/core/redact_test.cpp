#include "core/redact.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/json/reader.hpp"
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


// ---- every secret a request carries, in every text of a peer that a message quotes ----------

// The secrets a request may carry, shaped as they come: the daemon's agent token, the
// endpoint proxy's minted token, an STS session token (longer than any quote's cut), a GitHub
// token, and an all-digit one, which is the only kind a quoted number can hold.
struct Planted {
  const char* what;
  std::string value;
  bool digits = false;
};

std::string sts_session_token() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string token = "IQoJb3JpZ2luX2VjE";
  for (std::size_t i = 0; token.size() < 640; ++i) token += alphabet[(i * 7 + 3) % alphabet.size()];
  return token + "==";
}

const Planted kPlanted[] = {
    {"agent token", "agent-Q7xk2PzRvT9mWc4LbN8sHd"},
    {"proxy token", "pXy_3kL9qWm2ZrT7vB8nC4dF6gH1jK5sA0eR2tY9uIo"},
    {"session token", sts_session_token()},
    {"GitHub token", "ghp_R4nd0mL00k1ngT0k3nV4lu3F0rT3st1ng99"},
    {"numeric token", "738201946573820194657382", true},
};

// A text of a peer that a message quotes: a string or a number the JSON reader quotes in its
// fault (cut at 100 characters, "..." after a cut), or a body a refusal or a failed read
// quotes (cut at 512 bytes or characters). `quote` gives the message's text for a value
// planted there; `shown` is that text with "@" where the value shows.
struct PeerText {
  const char* what;
  bool number;       // the value stands in a number literal, so it holds digits only
  std::string tail;  // what the literal holds after the value (a fraction)
  std::size_t cut;
  bool ellipsis;
  std::string shown;
  std::function<std::string(const std::string& value, std::span<const std::string> secrets)> quote;
};

// The fault (text and debug form) of a reader given `secrets` that reads `doc` with `read`.
std::string fault_text(const std::string& doc, std::span<const std::string> secrets,
                       const std::function<bool(json::Reader&)>& read) {
  json::Reader r(doc, json::ReaderOptions{.secrets = secrets});
  if (read(r) && r.finish()) return "read";
  return r.fault().text() + " | " + r.fault().debug();
}

std::vector<PeerText> peer_texts() {
  using json::Reader;
  static constexpr std::string_view phases[] = {"running", "exited", "acked"};
  auto as_u32 = [](Reader& r) {
    std::uint32_t n = 0;
    return r.read(n);
  };
  auto as_i32 = [](Reader& r) {
    std::int32_t n = 0;
    return r.read(n);
  };
  auto as_text = [](Reader& r) {
    std::string text;
    return r.read(text);
  };
  auto as_list = [](Reader& r) { return r.list([&] { return r.skip(); }); };
  auto as_phase = [](Reader& r) {
    std::size_t index = 0;
    return r.variant("a phase", phases, index);
  };
  auto fault = [](std::string text, std::size_t column) {
    return fmt::format("{} at line 1 column {} | Error({}, line: 1, column: {})", text, column, core::quoted(text), column);
  };
  auto in_string = [](std::function<bool(Reader&)> read) {
    return [read](const std::string& v, auto s) { return fault_text('"' + v + '"', s, read); };
  };
  auto in_number = [](std::function<bool(Reader&)> read, std::string tail) {
    return [read, tail](const std::string& v, auto s) { return fault_text(v + tail, s, read); };
  };
  const std::string unknown = "unknown variant `@`, expected one of `running`, `exited`, `acked`";
  return {
      {"a string where a number belongs", false, "", 100, true, fault("invalid type: string \"@\", expected u32", 1),
       in_string(as_u32)},
      {"a string where a list belongs", false, "", 100, true,
       fault("invalid type: string \"@\", expected a sequence", 1), in_string(as_list)},
      {"an unknown variant", false, "", 100, true, fault(unknown, 1), in_string(as_phase)},
      {"an unknown variant as a key", false, "", 100, true, fault(unknown, 2),
       [as_phase](const std::string& v, auto s) { return fault_text("{\"" + v + "\":null}", s, as_phase); }},
      {"an integer where a string belongs", true, "", 100, true,
       fault("invalid type: integer `@`, expected a string", 1), in_number(as_text, "")},
      {"an integer out of a u32's range", true, "", 100, true, fault("invalid value: integer `@`, expected u32", 1),
       in_number(as_u32, "")},
      {"a fraction where an i32 belongs", true, ".5", 100, true,
       fault("invalid type: floating point `@`, expected i32", 1), in_number(as_i32, ".5")},
      {"a refusal's body (512 bytes)", false, "", 512, false, "@",
       [](const std::string& v, auto s) { return quote_body_head(v, 512, s); }},
      {"a record's body (512 characters)", false, "", 512, false, "@",
       [](const std::string& v, auto s) { return redact_head_chars(v, 512, s); }},
  };
}

TEST(PeerText, NoSecretShowsWholeOrInPartWhereverTheCutFalls) {
  const std::string marker(kRedacted);
  Secrets all;  // a request carries several; each is looked for
  for (const auto& p : kPlanted) all.push_back(p.value);
  for (const PeerText& text : peer_texts()) {
    for (const Planted& secret : kPlanted) {
      if (text.number != secret.digits) continue;
      const std::string& s = secret.value;
      const char fill = text.number ? '9' : 'x';
      const std::size_t cut = text.cut;
      // Where the secret begins: inside the quote, across the cut (far from it and just before
      // it), at the cut, and at the start of a value longer than the cut.
      struct Place {
        const char* what;
        std::size_t before;
        std::size_t after;
        std::string want;  // the value as the message shows it
      };
      std::vector<Place> places;
      if (10 + s.size() + 5 + text.tail.size() <= cut) {
        places.push_back({"inside", 10, 5, std::string(10, fill) + marker + std::string(5, fill) + text.tail});
      }
      places.push_back({"across the cut", cut - 12, 20, std::string(cut - 12, fill) + marker});
      places.push_back({"one character before the cut", cut - 1, 20, std::string(cut - 1, fill) + marker});
      places.push_back({"at the cut", cut, 20, std::string(cut, fill)});
      places.push_back({"at the start", 0, cut, marker + std::string(s.size() < cut ? cut - s.size() : 0, fill)});
      for (auto& place : places) {
        const std::string value = std::string(place.before, fill) + s + std::string(place.after, fill);
        if (text.ellipsis && value.size() + text.tail.size() > cut) place.want += "...";
        std::string want = text.shown;
        for (auto at = want.find('@'); at != std::string::npos; at = want.find('@', at + place.want.size())) {
          want.replace(at, 1, place.want);
        }
        const std::string got = text.quote(value, all);
        const std::string where = fmt::format("{}, {}, {}", text.what, secret.what, place.what);
        EXPECT_EQ(got, want) << where;
        EXPECT_EQ(got.find(s.substr(0, 6)), std::string::npos) << where;
        // Unmasked, the same cut shows the secret's head there: masking moves no cut.
        if (place.before < cut && place.before + s.size() > cut) {
          EXPECT_NE(text.quote(value, {}).find(s.substr(0, cut - place.before)), std::string::npos) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::core
