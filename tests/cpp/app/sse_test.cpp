#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session/sse.hpp"

namespace tarnwick::app {
namespace {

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
  auto first = r.feed("data: x\r\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = r.feed("\r\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<SseEvent>{{"", "x"}}));

  // Every cut of a two-frame body gives the same events, fed a byte at a time too.
  const std::string body = "event: output\r\ndata: 1\r\n\r\ndata: 2\r\rdata: 3\n\n";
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
  auto dropped = s.feed("data: a\n\n" + std::string(SseReader::kResidueCeiling + 1, 'z'));
  EXPECT_FALSE(dropped);
}

}  // namespace
}  // namespace tarnwick::app
