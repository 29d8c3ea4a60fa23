/*
 * Tests SseReader, the incremental server-sent-event parser. feed returns owned events, while
 * feed_views appends views that stay valid only until the next feed. Bytes that do not yet end a
 * frame are held as residue, up to kResidueCeiling. The cases pin framing under LF, CR and CRLF,
 * field rules, and that the events do not depend on where the input is cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session/sse.hpp"

namespace tarnwick::app {
namespace {

// Concatenates the events from each chunk in order; a chunk that fails is reported and contributes
// nothing.
std::vector<SseEvent> feed_all(SseReader& r, std::initializer_list<std::string_view> chunks) {
  std::vector<SseEvent> all;
  for (auto c : chunks) {
    auto got = r.feed(c);
    EXPECT_TRUE(got) << got.error().message();
    if (got) all.insert(all.end(), got->begin(), got->end());
  }
  return all;
}

TEST(SseReader, FramesAndFields) {
  using E = std::vector<SseEvent>;
  // Field rules: the last event name wins, data lines join with "\n", and only one space after the
  // colon is dropped. A field without a colon has an empty value. Field names are case-sensitive,
  // id and retry are ignored, and a frame without data yields nothing. An unterminated frame stays
  // pending.
  struct Row {
    const char* body;
    E events;
  } rows[] = {
      {"data: a\n\n", E{{"", "a"}}},
      {"data:a\r\n\r\n", E{{"", "a"}}},
      {"data: a\r\rdata: b\n\n", E{{"", "a"}, {"", "b"}}},
      {"event: output\ndata: 42\n\n", E{{"output", "42"}}},
      {"event: a\nevent: b\ndata: x\n\n", E{{"b", "x"}}},
      {"data: a\ndata: b\n\n", E{{"", "a\nb"}}},
      {"data:  a\n\n", E{{"", " a"}}},
      {"data\n\n", E{{"", ""}}},
      {"data\ndata\n\n", E{{"", "\n"}}},
      {": keepalive\n\n", E{}},
      {"event: output\n\n", E{}},
      {"data: a:b\n\n", E{{"", "a:b"}}},
      {"Data: a\n\n", E{}},
      {"id: 7\nretry: 10\ndata: z\n\n", E{{"", "z"}}},
      {"data: a\n\r\ndata: b\n\n", E{{"", "a\nb"}}},
      {"data: \xff\n\n", E{{"", "\xef\xbf\xbd"}}},
      {"data: a\r\n\r\n\n\ndata: b\n\n", E{{"", "a"}, {"", "b"}}},
      {"data: unterminated\n", E{}},
  };
  for (const auto& row : rows) {
    SseReader r;
    EXPECT_EQ(feed_all(r, {row.body}), row.events) << row.body;
  }
}

TEST(SseReader, TerminatorsSplitAcrossChunks) {
  SseReader r;
  // The line is complete, but no event comes out until the blank line arrives in the next chunk.
  auto first = r.feed("data: x\r\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = r.feed("\r\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<SseEvent>{{"", "x"}}));

  // Every cut of a two-frame body gives the same events, fed a byte at a time too.
  const std::string body = "event: output\r\ndata: 1\r\n\r\ndata: 2\r\rdata: 3\n\n";
  // Splitting at each position from 0 to the full length, including cuts between "\r" and "\n",
  // must give the same three events.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SseReader s;
    auto events = feed_all(s, {std::string_view(body).substr(0, cut), std::string_view(body).substr(cut)});
    EXPECT_EQ(events, (std::vector<SseEvent>{{"output", "1"}, {"", "2"}, {"", "3"}})) << cut;
  }
  SseReader bytes;
  std::vector<SseEvent> all;
  for (char c : body) {
    auto got = bytes.feed(std::string_view(&c, 1));
    ASSERT_TRUE(got);
    all.insert(all.end(), got->begin(), got->end());
  }
  EXPECT_EQ(all.size(), 3u);
}

// Fed in pieces, views copied out only when the next piece comes (they must last that long).
std::vector<SseEvent> feed_views_in(const std::vector<std::string>& pieces) {
  SseReader r;
  std::vector<SseEvent> all;
  std::vector<SseEventView> views;
  for (const auto& piece : pieces) {
    // Views from the previous piece are copied out before the next feed, because that feed may
    // invalidate them.
    for (const auto& v : views) all.push_back(SseEvent{std::string(v.event), std::string(v.data)});
    views.clear();
    // feed_views reports success with a false result, so EXPECT_FALSE asserts that no error
    // occurred.
    EXPECT_FALSE(r.feed_views(piece, views));
  }
  for (const auto& v : views) all.push_back(SseEvent{std::string(v.event), std::string(v.data)});
  return all;
}

TEST(SseReader, InPlaceEventsAtEveryCut) {
  // Plain frames, line ends of every kind, joined data lines, invalid UTF-8, comments and
  // ignored fields, and an unterminated tail; cut into two and three pieces everywhere.
  const std::string body =
      "event: output\ndata: {\"a\":1}\n\n"
      ": comment\r\nevent: gap\r\ndata: x\r\n\r\n"
      "data: one\ndata: two\n\n"
      "data: \xff bad\rdata: \xc3\xa9\r\r"
      "event: \xfe\ndata: a:b\n\r\ndata\n\n"
      "id: 1\nretry: 5\ndata:\n\n"
      "data: tail without an end\n";
  // The unterminated tail yields no event, a bare "data:" gives an empty one, and the invalid
  // bytes in both name and data come out as the UTF-8 replacement character.
  const std::vector<SseEvent> want = {{"output", "{\"a\":1}"}, {"gap", "x"},
                                      {"", "one\ntwo"},         {"", "\xef\xbf\xbd bad\n\xc3\xa9"},
                                      {"\xef\xbf\xbd", "a:b\n"}, {"", ""}};
  EXPECT_EQ(feed_views_in({body}), want);
  for (std::size_t i = 0; i <= body.size(); ++i) {
    ASSERT_EQ(feed_views_in({body.substr(0, i), body.substr(i)}), want) << i;
    // j steps by 3, so every first cut is paired with every third second cut.
    for (std::size_t j = i; j <= body.size(); j += 3) {
      ASSERT_EQ(feed_views_in({body.substr(0, i), body.substr(i, j - i), body.substr(j)}), want) << i << " " << j;
    }
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(feed_views_in(bytes), want);

  // A plain frame whole in its chunk is read where it lies: its data is not copied.
  SseReader r;
  const std::string chunk = "data: a\n\nevent: output\ndata: {\"stream\":\"stdout\"}\n\ndata: b\r";
  std::vector<SseEventView> views;
  ASSERT_FALSE(r.feed_views(chunk, views));
  // Only the two frames ended by a blank line come out; "data: b\r" waits for more.
  ASSERT_EQ(views.size(), 2u);
  for (const auto& v : views) {
    // Both data views point inside chunk itself, so a plain frame that is whole in its chunk is
    // not copied.
    EXPECT_GE(v.data.data(), chunk.data());
    EXPECT_LE(v.data.data() + v.data.size(), chunk.data() + chunk.size());
  }
  EXPECT_EQ(views[1].data, "{\"stream\":\"stdout\"}");
}

// Exactly kResidueCeiling held bytes are accepted; one more fails with Protocol and no wire kind.
// The message counts 4194305 bytes, which is the ceiling of 4194304 plus the extra "y".
TEST(SseReader, ResidueCeiling) {
  SseReader r;
  const std::string held(SseReader::kResidueCeiling, 'x');
  auto ok = r.feed(held);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  auto bad = r.feed("y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::ErrorKind::Protocol);
  EXPECT_FALSE(bad.error().wire_kind());
  EXPECT_EQ(bad.error().message().rfind(
                "the event stream sent 4194305 bytes with no frame terminator, over the 4194304-byte ceiling", 0),
            0u);
  // Emptied: a fresh frame reads again.
  auto after = r.feed("data: ok\n\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (std::vector<SseEvent>{{"", "ok"}}));

  // Events completed by the failing chunk are dropped with it.
  SseReader s;
  // The two frames before the oversized tail are lost: the whole feed fails.
  auto dropped = s.feed("data: a\n\n" + std::string(SseReader::kResidueCeiling + 1, 'z'));
  EXPECT_FALSE(dropped);
}

}  // namespace
}  // namespace tarnwick::app
