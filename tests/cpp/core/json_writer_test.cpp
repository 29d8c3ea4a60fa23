/*
 * Checks the JSON writer's output byte for byte. It covers string escaping, text maps sorted by
 * key bytes, and compact objects built through JsonMapWriter with absent optional members left
 * out. It also covers shortest round-trip numbers and the failed state left by values that have no
 * JSON form.
 */
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::core::json {
namespace {

std::string written(std::string_view text) {
  Writer w;
  w.string(text);
  EXPECT_TRUE(w.ok()) << *w.error();
  return w.take();
}

TEST(JsonWriter, EscapesExactly) {
  struct Row {
    std::string text;
    std::string json;
  } rows[] = {
      {"a\"b\\c\td\x1f", R"("a\"b\\c\td\u001f")"},
      {"caf\xc3\xa9/x", "\"caf\xc3\xa9/x\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x0b\x0e\x1a", R"("\u0001\u000b\u000e\u001a")"},
      {"\x7f", "\"\x7f\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& row : rows) EXPECT_EQ(written(row.text), row.json);
}

TEST(JsonWriter, EveryByteBelow128RoundTripsThroughTheReader) {
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::string json = written(all);
  Reader r(json);
  std::string back;
  ASSERT_TRUE(r.read(back) && r.finish());
  EXPECT_EQ(back, all);
}

TEST(JsonWriter, MapsInByteOrderOfKeys) {
  Writer w;
  // Keys sort by raw bytes: "B" (0x42) comes before "a" (0x61), and the key starting with byte
  // 0xC3 comes after "z" (0x7A).
  w.text_map(TextMap{{"b", "1"}, {"a", "2"}, {"B", "3"}, {"\xc3\xa9", "4"}, {"z", "5"}});
  EXPECT_EQ(w.text(), "{\"B\":\"3\",\"a\":\"2\",\"b\":\"1\",\"z\":\"5\",\"\xc3\xa9\":\"4\"}");
  Writer empty;
  empty.text_map({});
  EXPECT_EQ(empty.text(), "{}");
}

TEST(JsonWriter, CompactObjectsAndAbsentMembers) {
  Writer w;
  JsonMapWriter m(w);
  EXPECT_EQ(m.state(), JsonMapWriter::State::First);
  m.text("name", "n");
  EXPECT_EQ(m.state(), JsonMapWriter::State::Rest);
  // An absent optional member writes nothing, not even its key, while a present but empty list
  // still writes [].
  m.opt_text("description", std::nullopt);
  m.u64("size", std::numeric_limits<std::uint64_t>::max());
  m.opt_u64("absent", std::nullopt);
  m.boolean("on", false);
  m.opt_strings("unset", std::nullopt);
  m.opt_strings("set", std::vector<std::string>{});
  m.strings("list", std::vector<std::string>{"x", "y"});
  m.opt_text_map("tags", std::nullopt);
  m.key("nested");
  // A second map writer on the same output, ended at once, writes the nested {} after the key.
  JsonMapWriter(w, true).end();
  m.end();
  EXPECT_EQ(w.text(),
            R"({"name":"n","size":18446744073709551615,"on":false,"set":[],"list":["x","y"],"nested":{}})");
  EXPECT_TRUE(w.ok());
}

TEST(JsonWriter, ShortestRoundTripNumbers) {
  struct Row {
    double value;
    const char* json;
  } rows[] = {{0.1, "0.1"},
              {1.0, "1"},
              {-2.5, "-2.5"},
              {1e15, "1000000000000000"},
              {1e16, "1e+16"},
              {1e21, "1e+21"},
              {5e-324, "5e-324"},
              {0.0, "0"},
              {-0.0, "-0"},
              {0.0001, "0.0001"},
              {0.00001, "1e-5"},
              {1.5e-8, "1.5e-8"},
              {1757412345.25, "1757412345.25"},
              {6.817639297781244e19, "6.817639297781244e+19"},
              {123e-2, "1.23"}};
  // Plain notation holds up to 1e15; from 1e16 the exponent form with an explicit + is used, small
  // values switch to it below 0.0001, and -0.0 keeps its sign.
  for (const auto& row : rows) {
    Writer w;
    w.f64(row.value);
    EXPECT_EQ(w.text(), row.json);
  }
  Writer i;
  i.i64(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(i.text(), "-9223372036854775808");
}

TEST(JsonWriter, ValuesWithoutAJsonFormFailTheDocument) {
  Writer w;
  w.string("ok\xff");
  ASSERT_FALSE(w.ok());
  // The offset is zero-based: the bad byte is the third in the text, at offset 2.
  EXPECT_EQ(*w.error(), "a text is not valid UTF-8 (byte 0xff at offset 2)");
  Writer f;
  f.f64(std::numeric_limits<double>::infinity());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(*f.error(), "the number inf has no JSON form");
  Writer e;
  JsonMapWriter m(e, true);
  m.key("late");
  EXPECT_FALSE(e.ok());
}

}  // namespace
}  // namespace tarnwick::core::json
