/*
 * Checks the JSON reader against one record type, Probe, and against smaller hand-built walks.
 * Probe's decode hook passes each member index to read_nth. read_probe seeds the fuzz corpus with
 * each body, decodes, then requires finish, so a fault text comes from whichever step failed
 * first. Fault tests compare the exact text, including the line and column where reading stopped.
 * Value tests cover every member kind, long strings, numbers, the positional array form, nesting
 * depth, variants and raw skipping.
 */
#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/fuzz_seed.hpp"

namespace tarnwick::core::json {
namespace {

// A record with one member of every kind, to exercise the reader's rules in one place.
struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::uint64_t> big;
  std::optional<double> at;
  std::optional<std::int32_t> code;
  std::optional<bool> flag;
  std::optional<TextMap> map;
  std::optional<std::vector<std::uint32_t>> list;
  std::optional<std::string> note;
};

bool decode(Reader& r, Probe& o) {
  // Member keys in declaration order; read_nth fills the field at the same index, and the
  // positional form takes its elements in this order.
  static constexpr std::string_view m[] = {"name", "count", "big", "at", "code", "flag", "map", "list", "note"};
  // The mask has one letter per key in m, matching the faults below: name and count are required,
  // the other seven optional, so a body missing both reports name.
  static constexpr RecordShape s{"Probe", m, required_mask("rrooooooo")};
  return r.record(s, [&](std::size_t i) {
    return read_nth(r, i, o.name, o.count, o.big, o.at, o.code, o.flag, o.map, o.list, o.note);
  });
}

struct Outcome {
  Probe probe;
  std::string fault;  // empty on success
};

Outcome read_probe(std::string_view body, ReaderOptions options = {}) {
  testing::fuzz_seed(body);
  Reader r(body, options);
  Outcome out;
  // finish runs only after a successful decode, so a record that reads cleanly but is followed by
  // more text still faults.
  if (!(decode(r, out.probe) && r.finish())) out.fault = r.fault().text();
  return out;
}

struct FaultCase {
  const char* label;
  std::string body;
  std::string fault;
};

TEST(JsonReader, FaultsNameWhatAndWhere) {
  // Syntax faults name the byte where reading stopped: in {"name":"a" "count":1} the second key's
  // quote is byte 13, so the fault is at column 13. EOF faults point one past the last byte, as
  // column 22 for the 21-byte unclosed object. Type and range faults point at the value's first
  // byte, like count's value at column 21. A duplicate is placed at the repeated key before its
  // value is read, a missing field at the closing brace, and a surplus tenth positional element at
  // that element.
  const FaultCase cases[] = {
      // Document syntax.
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"blank", "  \n ", "EOF while parsing a value at line 2 column 2"},
      {"trailing", R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {"trailing on a later line", "{\"name\":\"a\",\n\"count\":1}\n  x", "trailing characters at line 3 column 3"},
      {"second value", R"({"name":"a","count":1}{})", "trailing characters at line 1 column 23"},
      {"missing comma", R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {"missing colon", R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {"bare key", R"({name:"a"})", "key must be a string at line 1 column 2"},
      {"trailing comma", R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"unclosed object", R"({"name":"a","count":1)", "EOF while parsing an object at line 1 column 22"},
      {"unclosed string", R"({"name":"ab)", "EOF while parsing a string at line 1 column 12"},
      {"not a value", R"({"name":"a","count":1,"x":+1})", "expected value at line 1 column 27"},
      // Strings.
      {"bad escape", R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
      {"bad hex escape", R"({"name":"\u12g4"})", "invalid escape at line 1 column 14"},
      {"raw control character", "{\"name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"invalid UTF-8", "{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {"overlong UTF-8", "{\"name\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 10"},
      {"encoded surrogate", "{\"name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {"lone leading surrogate", R"({"name":"\ud800x"})", "lone leading surrogate in hex escape at line 1 column 10"},
      {"lone trailing surrogate", R"({"name":"\udc00"})", "lone trailing surrogate in hex escape at line 1 column 10"},
      // Numbers and their classes.
      {"leading zero", R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
      {"bare minus", R"({"name":"a","count":-})", "invalid number at line 1 column 22"},
      {"bare point", R"({"name":"a","count":1.})", "invalid number at line 1 column 23"},
      {"fraction for u32", R"({"name":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {"exponent for u32", R"({"name":"a","count":1e2})",
       "invalid type: floating point `1e2`, expected u32 at line 1 column 21"},
      {"negative for u32", R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {"u32 overflow", R"({"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"u64 overflow", R"({"name":"a","count":1,"big":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 29"},
      {"i32 overflow", R"({"name":"a","count":1,"code":3000000000})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 30"},
      {"i32 underflow", R"({"name":"a","count":1,"code":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 30"},
      {"fraction for i32", R"({"name":"a","count":1,"code":1.0})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 30"},
      {"float out of range", R"({"name":"a","count":1,"at":1e400})", "number out of range at line 1 column 28"},
      {"timestamp as a date string", R"({"name":"a","count":1,"at":"2025-01-01T00:00:00Z"})",
       "invalid type: string \"2025-01-01T00:00:00Z\", expected f64 at line 1 column 28"},
      // Types.
      {"null for a required text", R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 9"},
      {"number for a text", R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"text for a boolean", R"({"name":"a","count":1,"flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 30"},
      {"bad literal", R"({"name":"a","count":1,"flag":tru})", "invalid literal at line 1 column 33"},
      {"sequence for a map", R"({"name":"a","count":1,"map":[]})",
       "invalid type: sequence, expected a map at line 1 column 29"},
      {"number in a map", R"({"name":"a","count":1,"map":{"k":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 34"},
      {"map for a list", R"({"name":"a","count":1,"list":{}})", "invalid type: map, expected a sequence at line 1 column 30"},
      {"trailing comma in a list", R"({"name":"a","count":1,"list":[1,]})", "trailing comma at line 1 column 33"},
      {"text for a record", R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 1"},
      {"boolean for a record", "true", "invalid type: boolean `true`, expected struct Probe at line 1 column 1"},
      // Members.
      {"duplicate", R"({"name":"a","name":"a","count":1})", "duplicate field `name` at line 1 column 13"},
      {"duplicate before its value", R"({"name":"a","name":})", "duplicate field `name` at line 1 column 13"},
      {"missing, first in listed order", R"({"big":1})", "missing field `name` at line 1 column 9"},
      {"missing second", R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {"malformed skipped value", R"({"name":"a","count":1,"x":[1,]})", "trailing comma at line 1 column 30"},
      {"unclosed skipped value", R"({"name":"a","count":1,"x":{"y":[)", "EOF while parsing a list at line 1 column 33"},
      // The positional form.
      {"too few elements", R"(["a",1])", "invalid length 2, expected struct Probe with 9 elements at line 1 column 7"},
      {"no elements", "[]", "invalid length 0, expected struct Probe with 9 elements at line 1 column 2"},
      {"surplus element", R"(["a",1,null,null,null,null,null,null,null,5])", "trailing characters at line 1 column 43"},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh reader with default options, so string values are quoted inside
    // faults.
    auto got = read_probe(c.body);
    EXPECT_EQ(got.fault, c.fault) << c.label;
  }
}

TEST(JsonReader, ReadsEveryKind) {
  // Members arrive out of declared order, an unknown member with nested content is skipped, a null
  // leaves an optional member empty, and the trailing newline still passes finish.
  auto got = read_probe(
      R"({ "note" : null, "count":4294967295, "name":"\u00e9\ud83d\ude00\n\/\"\\",)"
      R"( "big":18446744073709551615, "at":-1.5e3, "code":-2147483648, "flag":false,)"
      R"( "map":{"b":"1","a":"2","b":"3"}, "list":[0,4294967295], "unknown":{"x":[1,{"y":null}],"z":"\u00e9"}})"
      "\n");
  ASSERT_EQ(got.fault, "");
  EXPECT_EQ(got.probe.name, "\xc3\xa9\xf0\x9f\x98\x80\n/\"\\");
  EXPECT_EQ(got.probe.count, 4294967295u);
  // Both unsigned members are read at their exact maxima, 4294967295 for u32 and
  // 18446744073709551615 for u64.
  EXPECT_EQ(got.probe.big, 18446744073709551615ull);
  EXPECT_EQ(got.probe.at, -1500.0);
  // Written as a subtraction because 2147483648 does not fit an int literal; the result is the
  // smallest i32.
  EXPECT_EQ(got.probe.code, -2147483647 - 1);
  EXPECT_EQ(got.probe.flag, false);
  // A key given twice in a text map keeps the later value.
  EXPECT_EQ(got.probe.map, (TextMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(got.probe.list, (std::vector<std::uint32_t>{0, 4294967295u}));
  EXPECT_FALSE(got.probe.note.has_value());
}

// Long strings take the word-at-a-time and escape-run paths: they must decode exactly as a
// plain reading of the grammar does, wherever the special bytes fall.
TEST(JsonReader, LongStringsAndEscapeRunsDecodeExactly) {
  auto escape = [](unsigned char b, bool upper) {
    return upper ? fmt::format("\\u{:04X}", b) : fmt::format("\\u{:04x}", b);
  };
  struct Case {
    std::string json;  // the string's body between the quotes
    std::string text;  // what it decodes to
  };
  std::vector<Case> cases;
  {
    Case all;  // every ASCII code point escaped, in both cases of hex, 600 times over
    for (int round = 0; round < 600; ++round) {
      for (int b = 0; b < 0x80; ++b) {
        // Odd rounds use uppercase hex digits, so both forms appear throughout; the body grows to
        // 600 × 128 × 6 = 460800 bytes.
        all.json += escape(static_cast<unsigned char>(b), round % 2 == 1);
        all.text += static_cast<char>(b);
      }
    }
    cases.push_back(all);
  }
  {
    Case mixed;  // runs of escapes cut by plain text, other escapes and multi-byte characters
    for (int i = 0; i < 300; ++i) {
      // The i % 13 and i % 7 padding changes run lengths on every pass, so escapes and multi-byte
      // characters land at shifting offsets.
      mixed.json += "plain text " + std::string(i % 13, 'x') + escape(0, false) + escape(0x1f, true) + "\\n\\t\\\"" +
                    "\xc3\xa9" + "\\u00e9" + "\\u0080" + std::string(i % 7, 'y') + escape(0x7f, false);
      mixed.text += "plain text " + std::string(i % 13, 'x') + std::string(1, '\0') + "\x1f" + "\n\t\"" +
                    "\xc3\xa9" + "\xc3\xa9" + "\xc2\x80" + std::string(i % 7, 'y') + "\x7f";
    }
    cases.push_back(mixed);
  }
  // A single escape after a long plain run, followed by a short tail, puts the special byte far
  // from the string's start and close to its end.
  cases.push_back(Case{std::string(5000, 'a') + escape(1, false) + std::string(7, 'b'),
                       std::string(5000, 'a') + "\x01" + std::string(7, 'b')});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The string is followed by a second member, so the reader must find the string's true end to
    // continue parsing.
    const std::string doc = "{\"s\":\"" + cases[i].json + "\",\"t\":1}";
    Reader r(doc);
    std::string got;
    std::string_view raw;
    // Only key s is read; any other member is skipped.
    bool ok = r.object("Case", [&](std::string_view key, std::size_t) { return key == "s" ? r.read(got) : r.skip(); });
    ASSERT_TRUE(ok && r.finish()) << i << ": " << r.fault().text();
    EXPECT_EQ(got, cases[i].text) << i;
    Reader skipping(doc);
    // Skipping the whole document must return its exact text, which would fail if an escaped quote
    // were taken as the string's end.
    ASSERT_TRUE(skipping.skip(&raw) && skipping.finish()) << i;
    EXPECT_EQ(raw, doc) << i;
  }
}

TEST(JsonReader, AFaultInsideAnEscapeRunIsPlacedAsAnywhere) {
  // A bad digit, a code point above 0x7F and a cut document, each after a run of escapes.
  const std::string run = "\\u0000\\u0001\\u007f";
  struct Row {
    std::string body;
    std::string fault;
  };
  const Row rows[] = {
      {"\"" + run + "\\u00g0\"", "invalid escape at line 1 column 24"},
      {"\"" + run + "\\u00", "EOF while parsing a string at line 1 column 24"},
      {"\"" + run, "EOF while parsing a string at line 1 column 20"},
  };
  for (const auto& row : rows) {
    Reader r(row.body);
    std::string out;
    EXPECT_FALSE(r.read(out));
    EXPECT_EQ(r.fault().text(), row.fault) << row.body;
  }
}

TEST(JsonReader, NumberEdges) {
  // "-0" is zero, not a negative number; a vanishing exponent reads as zero.
  auto got = read_probe(R"({"name":"a","count":-0,"at":1e-400,"code":2147483647})");
  ASSERT_EQ(got.fault, "");
  EXPECT_EQ(got.probe.count, 0u);
  EXPECT_EQ(got.probe.at, 0.0);
  EXPECT_EQ(got.probe.code, 2147483647);
  // A fractional mantissa with a negative exponent: 1e-6 × 1e-3 = 1e-9.
  got = read_probe(R"({"name":"a","count":1,"at":0.000001e-3,"big":0})");
  ASSERT_EQ(got.fault, "");
  EXPECT_DOUBLE_EQ(*got.probe.at, 1e-9);
}

TEST(JsonReader, PositionalFormFillsMembersInOrder) {
  // Nine elements, one per member in declared order. null leaves big and code unset, while {} and
  // [] set the map and list to present but empty values.
  auto got = read_probe(R"(["a",7,null,2.5,null,true,{},[],"n"])");
  ASSERT_EQ(got.fault, "");
  EXPECT_EQ(got.probe.name, "a");
  EXPECT_EQ(got.probe.count, 7u);
  EXPECT_EQ(got.probe.at, 2.5);
  EXPECT_EQ(got.probe.flag, true);
  EXPECT_EQ(got.probe.map, TextMap{});
  EXPECT_EQ(got.probe.list, std::vector<std::uint32_t>{});
  EXPECT_EQ(got.probe.note, "n");
}

TEST(JsonReader, WithheldStringsAreNotQuoted) {
  // With quote_strings off, a type fault omits the string's content and keeps the rest of its
  // text.
  ReaderOptions quiet{.quote_strings = false};
  EXPECT_EQ(read_probe(R"("s3cr3t")", quiet).fault, "invalid type: string, expected struct Probe at line 1 column 1");
  EXPECT_EQ(read_probe(R"({"name":"a","count":"s3cr3t"})", quiet).fault,
            "invalid type: string, expected u32 at line 1 column 21");
}

TEST(JsonReader, QuotedValuesAreClipped) {
  std::string body = R"({"name":"a","count":")" + std::string(1000, 'z') + R"("})";
  auto fault = read_probe(body).fault;
  // Only the first 100 of the 1000 characters are quoted, followed by an ellipsis.
  EXPECT_EQ(fault, "invalid type: string \"" + std::string(100, 'z') + "...\", expected u32 at line 1 column 21");
}

// A list of lists, to reach the nesting limit through records the reader descends into.
struct Nest {
  std::vector<Nest> kids;
};
// Each element is decoded as another list, so bracket depth equals the depth of nested reader
// calls.
bool decode(Reader& r, Nest& n) {
  return r.list([&] {
    n.kids.emplace_back();
    return decode(r, n.kids.back());
  });
}

TEST(JsonReader, NestingIsLimitedTo128) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  {
    std::string body = nested(128);
    testing::fuzz_seed(body);
    Reader r(body);
    Nest n;
    EXPECT_TRUE(decode(r, n) && r.finish());
  }
  {
    // One level past the limit: the 129th opening bracket, at column 129, is refused before any
    // element is read.
    std::string body = nested(129);
    testing::fuzz_seed(body);
    Reader r(body);
    Nest n;
    EXPECT_FALSE(decode(r, n));
    EXPECT_EQ(r.fault().text(), "recursion limit exceeded at line 1 column 129");
  }
  // A skipped unknown value is not counted, however deep, and does not exhaust the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The unknown key deep is skipped rather than decoded, so 100000 levels pass where 129 decoded
  // levels fail.
  auto got = read_probe(R"({"name":"a","deep":)" + deep + R"(,"count":1})");
  EXPECT_EQ(got.fault, "");
}

TEST(JsonReader, VariantsFromTextOrUnitObject) {
  static constexpr std::string_view names[] = {"running", "exited", "acked"};
  struct Row {
    std::string body;
    std::size_t index;
    std::string fault;
  } rows[] = {
      {R"("running")", 0, ""},
      {R"( {"acked" : null} )", 2, ""},
      {R"("ACKED")", 0, "unknown variant `ACKED`, expected one of `running`, `exited`, `acked` at line 1 column 1"},
      {R"({"acked":1})", 0, "invalid type: integer `1`, expected unit variant at line 1 column 10"},
      {R"({"gone":null})", 0, "unknown variant `gone`, expected one of `running`, `exited`, `acked` at line 1 column 2"},
      {R"({"acked":null,"exited":null})", 0, "expected `}` at line 1 column 14"},
      {"3", 0, "invalid type: integer `3`, expected a phase at line 1 column 1"},
  };
  for (const auto& row : rows) {
    testing::fuzz_seed(row.body);
    Reader r(row.body);
    // 99 matches none of the three indexes, so a passing row proves the index was written.
    std::size_t index = 99;
    // A variant is either a bare name, matched case-sensitively, or an object with exactly one
    // member whose value is null. A second member is refused at its comma, column 14.
    bool ok = r.variant("a phase", names, index) && r.finish();
    if (row.fault.empty()) {
      EXPECT_TRUE(ok) << row.body;
      EXPECT_EQ(index, row.index) << row.body;
    } else {
      EXPECT_FALSE(ok) << row.body;
      EXPECT_EQ(r.fault().text(), row.fault) << row.body;
    }
  }
}

TEST(JsonReader, RawObjectWalkAndSkip) {
  // Records with rules of their own walk the members and keep a value's text aside.
  std::string body = R"({"exec_id":"e1","stdout":{"a":[1,"]"]},"x":2})";
  Reader r(body);
  std::vector<std::pair<std::string, std::string>> seen;
  bool ok = r.object("a record", [&](std::string_view key, std::size_t) {
    std::string_view raw;
    // skip with a pointer returns the value's exact source text, so the "]" inside a string does
    // not close the array early.
    if (!r.skip(&raw)) return false;
    seen.emplace_back(key, raw);
    return true;
  });
  ASSERT_TRUE(ok && r.finish());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].second, R"({"a":[1,"]"]})");
  EXPECT_EQ(seen[2].second, "2");
}

TEST(JsonReader, FaultDebugForm) {
  // The list is cut after its comma, so EOF is reported at column 4, one past the three bytes.
  Reader r("[1,");
  EXPECT_FALSE(r.skip());
  EXPECT_EQ(r.fault().text(), "EOF while parsing a list at line 1 column 4");
  // debug reports the message, line and column as separate fields instead of one joined sentence.
  EXPECT_EQ(r.fault().debug(), "Error(\"EOF while parsing a list\", line: 1, column: 4)");
}

}  // namespace
}  // namespace tarnwick::core::json
