// The resuming output stream, the stdout/stderr splitter and run to completion against a
// daemon whose stream connections are scripted, in virtual time; exec result assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app/session/completion.hpp"
#include "app/session/output_pump.hpp"
#include "app/session/split.hpp"
#include "core/text.hpp"
#include "support/scripted_daemon.hpp"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using core::DaemonErrorKind;
using core::ErrorKind;
using core::TimeSpan;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test_support::settle;
using test_support::VirtualClock;

// Frames one SSE output event. The doubled braces are literal JSON braces inside fmt's format
// string.
std::string output(const char* side, std::uint64_t offset, const char* b64) {
  return fmt::format("event: output\ndata: {{\"stream\":\"{}\",\"offset\":{},\"output\":\"{}\"}}\n\n", side, offset,
                     b64);
}
// Frames a gap event announcing that bytes [from, to) are lost.
std::string gap(std::uint64_t from, std::uint64_t to) {
  return fmt::format("event: gap\ndata: {{\"from\":{},\"to\":{}}}\n\n", from, to);
}
// The exit event carries offset 9, which is where every exit@9 in the expectations comes from.
const std::string kExit =
    "event: exit\ndata: {\"exit_code\":0,\"truncated\":false,\"writers_may_be_alive\":false,\"offset\":9}\n\n";

// A daemon transport failure, the kind of error the stream treats as a drop and retries.
core::Error transport_error(const char* what) { return core::Error::from_wire(DaemonErrorKind::Transport, what); }

using Conn = test_support::ScriptedStream;

// Stream requests take the next scripted connection; every other request answers "running"
// until a test scripts it otherwise.
struct Rig : test_support::DaemonRig {
  Rig() { daemon->answers = {DaemonResponse{200, {}, R"({"exec_id":"e","phase":"running"})"}}; }

  // Every item of a stream, then "end"; errors as "error: {message}".
  std::vector<std::string> drain(StreamOptions options, std::string id = "e") {
    // Opens a stream on the rig's handle for the given id and runs collect on the rig's context
    // until it finishes.
    return run(collect(OutputStream(handle(std::move(id)), options)));
  }
  static asio::awaitable<std::vector<std::string>> collect(OutputStream stream) {
    std::vector<std::string> out;
    for (;;) {
      // next yields nullopt at the end, an error result for a failed item, or an item variant.
      // Errors are recorded and pulling continues, so an error followed by the end shows both.
      auto next = co_await stream.next();
      if (!next) break;
      if (!*next) {
        out.push_back("error: " + next->error().message());
        continue;
      }
      std::visit(
          [&](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, OutputChunk>) {
              out.push_back(fmt::format("{}@{}:{}", stream_kind_name(item.stream), item.offset, item.data));
            } else if constexpr (std::is_same_v<T, Gap>) {
              out.push_back(fmt::format("gap {}..{}", item.start, item.end));
            } else {
              out.push_back(fmt::format("exit@{}", item.offset));
            }
          },
          **next);
    }
    out.push_back("end");
    // Pulls after the end stay ended.
    if (co_await stream.next()) out.push_back("NOT ENDED");
    co_return out;
  }
  // Every pause the virtual clock was asked to sleep, in order, so tests can check the backoff.
  std::vector<nanoseconds> sleeps() const { return clock->sleeps; }
};

using Lines = std::vector<std::string>;

TEST(OutputStream, ReconnectsAtTheCursorWithGrowingPauses) {
  Rig rig;
  // Three connections: one delivers output and is cut, one ends empty, and one carries the exit.
  rig.daemon->streams = {Conn::body({output("stdout", 100, "aGVsbG8=")}), Conn{}, Conn::body({kExit})};
  EXPECT_EQ(rig.drain({}), (Lines{"stdout@100:hello", "exit@9", "end"}));
  // The cursor follows the bytes delivered. Five bytes at offset 100 move it to 105, and the empty
  // connection leaves it there.
  EXPECT_EQ(rig.daemon->lines(), (Lines{"STREAM /v1/exec/e/stream?offset=0", "STREAM /v1/exec/e/stream?offset=105",
                                        "STREAM /v1/exec/e/stream?offset=105"}));
  // Two reconnects pause 250 ms, then 500 ms: the pause doubles each time.
  EXPECT_EQ(rig.sleeps(), (std::vector<nanoseconds>{milliseconds(250), milliseconds(500)}));
  // The second request went out only after the first pause, at virtual 250 ms.
  EXPECT_EQ(rig.daemon->sent[1].at, milliseconds(250));
}

TEST(OutputStream, ExecIdsTravelAsOneEncodedSegmentAndARefusedIdSendsNothing) {
  Rig odd;
  odd.daemon->streams = {Conn::body({kExit})};
  // The id is percent-encoded as one path segment, so a slash, question mark or space cannot
  // change the route.
  odd.drain({}, "a/b?c d");
  EXPECT_EQ(odd.daemon->lines(), (Lines{"STREAM /v1/exec/a%2Fb%3Fc%20d/stream?offset=0"}));
  Rig dots;
  // An id of .. is refused before any request: one error line, then end.
  auto refused = dots.drain({}, "..");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("exec_id"), std::string::npos);
  EXPECT_TRUE(dots.daemon->sent.empty());
}

TEST(OutputStream, GivesUpAtOnceWhenNoReconnectIsAllowed) {
  Rig zero;
  zero.daemon->streams = {Conn::body({output("stdout", 0, "aGk=")})};
  StreamOptions none;
  // With no reconnect allowed, the first cut is final. The error counts one drop, reports cursor 2
  // (two bytes at offset 0), and nothing sleeps.
  none.max_reconnects = 0;
  EXPECT_EQ(zero.drain(none),
            (Lines{"stdout@0:hi", "error: the stream of e dropped 1 times without an exit event; last good offset 2",
                   "end"}));
  EXPECT_TRUE(zero.sleeps().empty());
}

TEST(OutputStream, DropsCountOverTheWholeLife) {
  // 21 cuts, each after output.
  Rig many;
  // Connection i delivers two bytes at offset 2i. The last chunk, at offset 40, leaves the cursor
  // at 42.
  for (int i = 0; i < 21; ++i) many.daemon->streams.push_back(Conn::body({output("stdout", 2 * i, "aGk=")}));
  auto lines = many.drain({});
  // The 21 chunks, the error and end make 23 lines. Twenty reconnects happen (twenty sleeps), and
  // the 21st drop ends the stream.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[21], "error: the stream of e dropped 21 times without an exit event; last good offset 42");
  nanoseconds total{0};
  for (auto s : many.sleeps()) total += s;
  // The total matches pauses that double from 250 ms up to a 4 s ceiling: 250+500+1000+2000 =
  // 3750, plus sixteen pauses of 4000 ms, gives 67750 ms.
  EXPECT_EQ(total, milliseconds(67750));
  EXPECT_EQ(many.sleeps().size(), 20u);
}

TEST(OutputStream, ASilentConnectionsFailureAndARefusedConnectionAreDropsAsWell) {
  Rig silent;
  // A silent connection that fails, a refused connection and a 503 each count as a drop. Each is
  // retried after a doubling pause until the fourth connection delivers the exit.
  silent.daemon->streams = {Conn::failing(transport_error("went silent for 60s")),
                            Conn::refusal(transport_error("refused")), Conn::answering(503), Conn::body({kExit})};
  EXPECT_EQ(silent.drain({}), (Lines{"exit@9", "end"}));
  EXPECT_EQ(silent.sleeps(), (std::vector<nanoseconds>{milliseconds(250), milliseconds(500), seconds(1)}));
}

// Options that end the stream at the first drop instead of reconnecting.
StreamOptions without_reconnect() {
  StreamOptions off;
  off.reconnect = false;
  return off;
}

TEST(OutputStream, ACutEndsAtOnceWhenNotRetried) {
  Rig cut;
  cut.daemon->streams = {Conn::body({output("stderr", 0, "aGk=")})};
  // With reconnect off, a cut after output ends the stream quietly: no error line, only end.
  EXPECT_EQ(cut.drain(without_reconnect()), (Lines{"stderr@0:hi", "end"}));
}

TEST(OutputStream, ARefusalEndsAtOnceWhenNotRetried) {
  Rig busy;
  busy.daemon->streams = {Conn::answering(503)};
  auto lines = busy.drain(without_reconnect());
  ASSERT_EQ(lines.size(), 2u);
  // A 503 with reconnect off ends with an error that names the request and the status.
  EXPECT_EQ(lines[0].rfind("error: GET /v1/exec/e/stream?offset=0 -> 503", 0), 0u) << lines[0];
}

TEST(OutputStream, OtherRefusalsEndTheStreamEvenWithReconnectOn) {
  // These statuses are final even with reconnect on. Exactly one request is sent, and the stream
  // yields one error, then end.
  for (std::uint16_t status : {404, 401, 409, 507}) {
    Rig rig;
    rig.daemon->streams = {Conn::answering(status)};
    EXPECT_EQ(rig.drain({}).size(), 2u) << status;
    EXPECT_EQ(rig.daemon->sent.size(), 1u) << status;
  }
}

TEST(OutputStream, SkipsWhatDoesNotReadAndRefusesBadBase64) {
  Rig rig;
  // Skipped: the heartbeat event, an output record with no offset, and one for stdin. The comment
  // line is ignored. The last output's base64 lacks its padding.
  rig.daemon->streams = {Conn::body({"event: heartbeat\ndata: {}\n\n",
                                       "event: output\ndata: {\"stream\":\"stdout\",\"output\":\"aGk=\"}\n\n",
                                       "event: output\ndata: {\"stream\":\"stdin\",\"offset\":0,\"output\":\"aGk=\"}\n\n",
                                       ": keepalive\n\n" + output("stdout", 0, "aGk=") + output("stdout", 2, "aGk"),
                                       kExit})};
  auto lines = rig.drain({});
  // Only the good chunk, the base64 error and end appear. The error ends the stream, so the exit
  // behind it is never delivered.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "stdout@0:hi");
  EXPECT_EQ(lines[1].rfind("error: an output event at offset 2 carried undecodable base64, so those bytes cannot be "
                           "delivered: ",
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(rig.daemon->sent.size(), 1u);  // not retried

  // decode_output_event on its own reports the same failure as a Protocol error, tagged with the
  // daemon's ProtocolError kind.
  auto event = decode_output_event(SseEvent{"output", R"({"stream":"stdout","offset":0,"output":"aGk"})"});
  ASSERT_TRUE(event && !*event);
  EXPECT_EQ(event->error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(event->error().wire_kind(), DaemonErrorKind::ProtocolError);
}

TEST(OutputStream, GapsMoveTheCursor) {
  Rig rig;
  rig.daemon->streams = {Conn::body({gap(10, 20)}), Conn::body({output("stdout", 5, "aGk="), kExit})};
  // A replay below the cursor passes unchanged; the cursor stays at 20.
  EXPECT_EQ(rig.drain({}), (Lines{"gap 10..20", "stdout@5:hi", "exit@9", "end"}));
  // The reconnect after the first connection resumes from the gap's end.
  EXPECT_EQ(rig.daemon->lines()[1], "STREAM /v1/exec/e/stream?offset=20");
}

TEST(OutputStream, AGapEndsTheStreamWhenAskedTo) {
  Rig strict;
  strict.daemon->streams = {Conn::body({gap(10, 20) + kExit})};
  StreamOptions o;
  o.error_on_gap = true;
  // With error_on_gap set, the gap becomes an error, and the exit in the same body is not
  // delivered.
  EXPECT_EQ(strict.drain(o), (Lines{"error: output bytes [10, 20) are unrecoverable", "end"}));
}

TEST(OutputStream, NothingIsReadAfterTheExit) {
  Rig exit;
  exit.daemon->streams = {Conn::body({kExit, output("stdout", 0, "aGk=")})};
  EXPECT_EQ(exit.drain({}), (Lines{"exit@9", "end"}));
  // Only one read of the body took place. Reading stops once the exit arrives, so the trailing
  // output is never seen.
  EXPECT_EQ(exit.daemon->reads, 1);
}

TEST(OutputStream, SameItemsWhereverTheBodyIsCut) {
  // Events longer than a pull and short ones, their frames cut into chunks everywhere: the
  // items are read in place from each chunk and must not depend on where it ends.
  const std::string big(40000, 'q');
  const std::string text = output("stdout", 0, "aGk=") + "event: output\r\ndata: " +
                           fmt::format(R"({{"output":"{}","offset":2,"stream":"stderr"}})", core::base64_encode(big)) +
                           "\r\n\r\n: keepalive\n\n" + gap(40002, 40010) + output("stdout", 40010, "YQ==") + kExit;
  const Lines want = {"stdout@0:hi", "stderr@2:" + big, "gap 40002..40010", "stdout@40010:a", "exit@9", "end"};
  Rig whole;
  whole.daemon->streams = {Conn::body({text})};
  EXPECT_EQ(whole.drain({}), want);
  std::vector<std::size_t> cuts;
  // Cut points: every position in the first 200 bytes and in the last 300, plus every 997th byte
  // through the long middle event.
  for (std::size_t at = 0; at < 200; ++at) cuts.push_back(at);
  for (std::size_t at = text.size() - 300; at <= text.size(); ++at) cuts.push_back(at);
  for (std::size_t at = 200; at < text.size() - 300; at += 997) cuts.push_back(at);
  for (std::size_t at : cuts) {
    Rig rig;
    // Each fresh rig receives the body in two reads, split at the cut.
    rig.daemon->streams = {Conn::body({text.substr(0, at), text.substr(at)})};
    ASSERT_EQ(rig.drain({}), want) << at;
  }
  std::vector<std::string> small;
  // Also feed the whole body in 4093-byte pieces, a size that does not line up with event
  // boundaries.
  for (std::size_t at = 0; at < text.size(); at += 4093) small.push_back(text.substr(at, 4093));
  Rig pieces;
  pieces.daemon->streams = {Conn::body(small)};
  EXPECT_EQ(pieces.drain({}), want);
}

// ----- splitter ------------------------------------------------------------------------------

struct Split {
  Rig rig;
  ByteChannel out, err;
  // Gap records that the splitter shares with the caller, read through snapshot.
  std::shared_ptr<SharedGaps> gaps = std::make_shared<SharedGaps>();
  // Scripts one connection and spawns the splitter with reconnect off. Nothing runs until the
  // context is settled.
  void start(GapPolicy policy, std::vector<std::string> chunks) {
    rig.daemon->streams = {Conn::body(std::move(chunks))};
    StreamOptions o;
    o.reconnect = false;
    asio::co_spawn(rig.io, split_exec_output(rig.handle(), o, policy, out, err, gaps), asio::detached);
  }
  // Receives one item from a side, if one is ready after the split has run.
  std::optional<std::string> take(ByteChannel& side) {
    // Shared, so the handler can store the outcome after take has passed it to async_receive.
    auto got = std::make_shared<std::optional<std::string>>();
    auto on_item = [got](boost::system::error_code ec, std::optional<ByteItem> item) {
      // A channel error or an empty item reads as closed. Otherwise the item is bytes, an error
      // whose message is shown, or the end marker.
      if (ec || !item) {
        *got = "closed";
      } else if (auto* bytes = std::get_if<std::string>(&*item)) {
        *got = *bytes;
      } else if (auto* e = std::get_if<core::Error>(&*item)) {
        *got = "error: " + e->message();
      } else {
        *got = "end";
      }
    };
    side.async_receive(asio::bind_executor(rig.io, std::move(on_item)));
    // settle runs every ready handler. If no item was ready, the handler has not run, and take
    // returns nullopt.
    settle(rig.io);
    return *got;
  }
};

TEST(Splitter, DealsChunksToTheirSides) {
  Split s;
  s.start(GapPolicy::Error, {output("stdout", 0, "YQ==") + output("stderr", 1, "Yg==") + kExit});
  settle(s.rig.io);
  EXPECT_EQ(s.take(s.out), "a");
  EXPECT_EQ(s.take(s.err), "b");
  EXPECT_EQ(s.take(s.out), "end");
  EXPECT_EQ(s.take(s.err), "end");
  // With no gap in the body, the shared list stays empty.
  EXPECT_TRUE(s.gaps->snapshot()->empty());
}

TEST(Splitter, EventPolicyRecordsGapsBeforeTheirChunk) {
  Split s;
  s.start(GapPolicy::Event,
          {gap(5, 9) + output("stderr", 9, "Yg==") + output("stderr", 10, "Yw==") + gap(11, 12) + kExit});
  settle(s.rig.io);
  // "b" waits unread in its channel and the split waits to hand over "c": the gap before "b"
  // is already listed, the later one not yet.
  EXPECT_EQ(s.gaps->snapshot().value(), (std::vector<OutputGapRecord>{{5, 9, StreamKind::Stderr}}));
  EXPECT_EQ(s.take(s.err), "b");
  EXPECT_EQ(s.take(s.err), "c");
  EXPECT_EQ(s.take(s.err), "end");
  EXPECT_EQ(s.take(s.out), "end");
  // After the end, the later gap is listed too. It has no stream kind, since only the exit
  // followed it.
  EXPECT_EQ(s.gaps->snapshot(),
            (std::vector<OutputGapRecord>{{5, 9, StreamKind::Stderr}, {11, 12, std::nullopt}}));
}

TEST(Splitter, ErrorPolicyEndsBothSidesWithTheLongText) {
  Split s;
  s.start(GapPolicy::Error, {output("stdout", 0, "YQ==") + gap(5, 9) + kExit});
  // Under the error policy, a gap produces this longer text, which names the resume offset 9 and
  // the event policy as the alternatives.
  const std::string text =
      "error: output bytes [5, 9) are unrecoverable: the daemon evicted them before this client read them. Resume "
      "from offset 9, or read with the event gap policy to keep the surviving bytes instead.";
  // The stderr side gets the error even while stdout's chunk is unread.
  EXPECT_EQ(s.take(s.err), text);
  // stdout first yields its chunk from before the gap, then the same error, then end.
  EXPECT_EQ(s.take(s.out), "a");
  EXPECT_EQ(s.take(s.out), text);
  EXPECT_EQ(s.take(s.out), "end");
  EXPECT_EQ(s.take(s.err), "end");
}

TEST(Splitter, AnUnreadSideHoldsTheOtherBack) {
  Split s;
  s.start(GapPolicy::Error,
          {output("stdout", 0, "YQ==") + output("stdout", 1, "Yg==") + output("stderr", 2, "Yw==") + kExit});
  settle(s.rig.io);
  // stdout holds "a", the split waits to hand over "b": stderr has nothing yet.
  auto pending = std::make_shared<bool>(false);
  // This handler only flags that stderr received something.
  auto on_item = [pending](boost::system::error_code, std::optional<ByteItem>) { *pending = true; };
  s.err.async_receive(asio::bind_executor(s.rig.io, std::move(on_item)));
  settle(s.rig.io);
  EXPECT_FALSE(*pending);
  EXPECT_EQ(s.take(s.out), "a");
  EXPECT_EQ(s.take(s.out), "b");
  EXPECT_TRUE(*pending);  // "c" went to the waiting stderr reader
}

TEST(Splitter, AGoneSideEndsTheTask) {
  Split gone;
  gone.start(GapPolicy::Error, {output("stdout", 0, "YQ==") + output("stdout", 1, "Yg==") + output("stderr", 2, "Yw==")});
  settle(gone.rig.io);
  gone.out.close();  // the stdout reader is gone: the parked send fails and the split stops
  // Closing stdout's channel stops the split, and stderr is still closed with end.
  EXPECT_EQ(gone.take(gone.err), "end");
}

TEST(Splitter, AStreamErrorReachesBothSides) {
  Split s;
  // A 404 refusal, which is final even though these options keep reconnect on.
  s.rig.daemon->streams = {Conn::answering(404)};
  StreamOptions o;
  asio::co_spawn(s.rig.io, split_exec_output(s.rig.handle(), o, GapPolicy::Event, s.out, s.err, s.gaps),
                 asio::detached);
  auto a = s.take(s.out);
  auto b = s.take(s.err);
  // Both sides receive the identical error text.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->rfind("error: GET /v1/exec/e/stream?offset=0 -> 404", 0), 0u) << *a;
}

// ----- pump ----------------------------------------------------------------------------------

struct Pump {
  Rig rig;
  OutputChannel out;
  // Spawns the pump with the rig's handle; it runs only when the rig's context is settled.
  void start(StreamOptions o) { asio::co_spawn(rig.io, pump_exec_output(rig.handle(), o, out), asio::detached); }
  // Every message the pump sent, taken one by one as a reader would.
  Lines drain() {
    Lines got;
    for (;;) {
      // Runs ready work, then takes one message. When none is ready, it advances the virtual clock
      // to the next timer, and it stops when no timer remains.
      settle(rig.io);
      auto m = out.try_receive();
      if (!m) {
        if (!rig.clock->advance_to_next()) break;
        continue;
      }
      // A message is a stream item, an error, or the end marker.
      if (auto* item = std::get_if<OutputStreamItem>(&*m)) {
        if (auto* c = std::get_if<OutputChunk>(item)) got.push_back(c->data);
        if (auto* g = std::get_if<Gap>(item)) got.push_back(fmt::format("gap {}..{}", g->start, g->end));
        if (std::holds_alternative<Exit>(*item)) got.push_back("exit");
      } else if (auto* e = std::get_if<core::Error>(&*m)) {
        got.push_back("error: " + e->message());
      } else {
        got.push_back("end");
      }
    }
    return got;
  }
};

TEST(Pump, ForwardsItemsInOrderThenTheEnd) {
  StreamOptions quiet;
  quiet.reconnect = false;
  StreamOptions strict = quiet;
  strict.error_on_gap = true;
  struct Row {
    std::deque<Conn> conns;
    StreamOptions options;
    Lines want;
  } rows[] = {
      {{Conn::body({output("stdout", 0, "YQ==") + gap(1, 3) + kExit + output("stdout", 9, "Yg==")})},
       {},
       {"a", "gap 1..3", "exit", "end"}},
      {{Conn::body({output("stdout", 0, "YQ==")})}, quiet, {"a", "end"}},  // a cut with reconnect off
      {{Conn::body({gap(1, 3) + kExit})}, strict, {"error: output bytes [1, 3) are unrecoverable", "end"}},
  };
  // Each row uses a fresh pump. Its connections are moved out of the row into the scripted daemon.
  for (auto& row : rows) {
    Pump p;
    p.rig.daemon->streams = std::move(row.conns);
    p.start(row.options);
    EXPECT_EQ(p.drain(), row.want);
  }
}

TEST(Pump, StopsAtTheNextSendOnceTheReaderIsGone) {
  Pump p;
  p.rig.daemon->streams = {Conn::body({output("stdout", 0, "YQ=="), output("stdout", 1, "Yg=="), kExit})};
  p.start({});
  settle(p.rig.io);
  EXPECT_EQ(p.rig.daemon->reads, 2);  // "a" waits in the channel, "b" in the pump
  p.out.close();                      // the send of "b" fails and the pump ends unread
  settle(p.rig.io);
  EXPECT_EQ(p.rig.daemon->reads, 2);
  EXPECT_EQ(p.drain(), (Lines{"a"}));
}

// ----- run to completion ----------------------------------------------------------------

const DaemonResponse kExited{
    200, {}, R"({"exec_id":"e","phase":"exited","exit_code":0,"stdout":"hi","stderr":"","truncated":false,"writers_may_be_alive":false})"};
// The same outcome in phase acked, the form the ack call returns.
const DaemonResponse kAcked{
    200, {}, R"({"exec_id":"e","phase":"acked","exit_code":0,"stdout":"hi","stderr":"","truncated":false,"writers_may_be_alive":false})"};
// A status answer with no outcome yet.
const DaemonResponse kRunning{200, {}, R"({"exec_id":"e","phase":"running"})"};

struct Sink {
  // Shared, so the chunks stay readable after the sink callable has been moved into the run.
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  // With fail_at nonzero, the sink reports failure on the chunk that brings the count to fail_at.
  // Zero never fails: fail_at 1 refuses the very first chunk.
  std::size_t fail_at = 0;
  OutputSink sink() const {
    auto got_ = got;
    auto fail = fail_at;
    return [got_, fail](OutputChunk c) -> asio::awaitable<bool> {
      got_->push_back(c.data);
      co_return fail == 0 || got_->size() < fail;
    };
  }
};

// The deadline is the exec timeout plus the default client grace. A 10 s timeout gives 70 s, as
// the kill at 70 s below shows.
CompletionOptions with_timeout(int timeout_sec) {
  CompletionOptions o;
  o.deadline = TimeSpan{timeout_sec + o.client_grace.seconds, 0};
  return o;
}

TEST(RunToCompletion, DeliversInOrderThenAcksOnce) {
  Rig rig;
  rig.daemon->streams = {Conn::body({output("stdout", 0, "YQ=="), output("stdout", 1, "Yg==") + kExit})};
  rig.daemon->answers = {kAcked};
  Sink sink;
  // Both chunks are delivered in order, then one ack is sent. The ack's acked answer supplies the
  // result, so no status poll follows.
  auto r = rig.run(run_to_completion(rig.handle(), {}, sink.sink()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*sink.got, (Lines{"a", "b"}));
  EXPECT_EQ(r->phase, Phase::Acked);
  // No client deadline came into play, so there is no report.
  EXPECT_FALSE(r->client_report);
  EXPECT_EQ(rig.daemon->lines(), (Lines{"STREAM /v1/exec/e/stream?offset=0", "POST /v1/exec/e/ack"}));
}

TEST(RunToCompletion, WithoutAConsumerItTakesTheWaitPath) {
  Rig none;
  none.daemon->answers = {kExited, kAcked};
  // With no sink, no stream is opened: the run polls the exec, sees exited, then acks.
  ASSERT_TRUE(none.run(run_to_completion(none.handle(), {}, {})));
  EXPECT_EQ(none.daemon->lines(), (Lines{"GET /v1/exec/e", "POST /v1/exec/e/ack"}));
}

TEST(RunToCompletion, AConsumerThatFailsHandsOverToTheWaitPath) {
  Rig failing;
  failing.daemon->streams = {Conn::body({output("stdout", 0, "YQ=="), output("stdout", 1, "Yg==") + kExit})};
  failing.daemon->answers = {kExited, kAcked};
  Sink sink;
  // The sink refuses the first chunk, so streaming stops and the run switches to a poll, then an
  // ack.
  sink.fail_at = 1;
  ASSERT_TRUE(failing.run(run_to_completion(failing.handle(), {}, sink.sink())));
  EXPECT_EQ(*sink.got, (Lines{"a"}));
  EXPECT_EQ(failing.daemon->lines(),
            (Lines{"STREAM /v1/exec/e/stream?offset=0", "GET /v1/exec/e", "POST /v1/exec/e/ack"}));
}

TEST(RunToCompletion, AnExitWhoseAckAnswersNoOutcomeGoesToTheWaitPath) {
  Rig bare;
  bare.daemon->streams = {Conn::body({kExit})};
  // An acked answer without an outcome gives no usable result, so a poll follows the ack.
  bare.daemon->answers = {DaemonResponse{200, {}, R"({"exec_id":"e","phase":"acked"})"}};
  auto r = bare.run(run_to_completion(bare.handle(), {}, Sink{}.sink()));
  ASSERT_TRUE(r);
  EXPECT_EQ(bare.daemon->lines(), (Lines{"STREAM /v1/exec/e/stream?offset=0", "POST /v1/exec/e/ack", "GET /v1/exec/e"}));
}

TEST(RunToCompletion, TheWaitPathsErrorsOtherThanItsDeadlineComeBackWithoutAKill) {
  Rig creds;
  creds.daemon->answers = {DaemonResponse{401, {}, "no"}};
  // A 401 on the first poll comes back as a Credentials error after that one request: no kill is
  // sent.
  EXPECT_EQ(creds.run(run_to_completion(creds.handle(), {}, {})).error().kind(), ErrorKind::Credentials);
  EXPECT_EQ(creds.daemon->sent.size(), 1u);
}

TEST(RunToCompletion, KillsAtTheClientDeadlineAndCollects) {
  for (bool gone : {false, true}) {
    Rig rig;
    // The connection hangs after one chunk, so only the client deadline can end the run.
    rig.daemon->streams = {Conn::hanging({output("stdout", 0, "YQ==")})};
    // killed false means the process had already exited. That maps to AlreadyExited and keeps exit
    // code 0, while a real kill yields 124.
    rig.daemon->answers = {DaemonResponse{200, {}, gone ? R"({"exec_id":"e","killed":false})" : R"({"exec_id":"e","killed":true})"},
                           kExited, kAcked};
    Sink sink;
    auto r = rig.run(run_to_completion(rig.handle(), with_timeout(10), sink.sink()));
    ASSERT_TRUE(r);
    EXPECT_EQ(*sink.got, (Lines{"a"}));
    ASSERT_GE(rig.daemon->sent.size(), 2u);
    EXPECT_EQ(rig.daemon->sent[1].line(), "POST /v1/exec/e/kill");
    // The kill goes out exactly at the deadline: the 10 s timeout plus the 60 s grace.
    EXPECT_EQ(rig.daemon->sent[1].at, seconds(70));
    ASSERT_TRUE(r->client_report);
    EXPECT_EQ(r->client_report->deadline, (TimeSpan{70, 0}));
    EXPECT_EQ(r->client_report->kill, gone ? ClientDeadlineReport::Kill::AlreadyExited : ClientDeadlineReport::Kill::Killed);
    EXPECT_EQ(r->client_report->ack, ClientDeadlineReport::Ack::Collected);
    EXPECT_EQ(r->phase, Phase::Acked);
    auto a = assemble_exec_result(*r);
    EXPECT_EQ(a.posix_exit_code, gone ? 0 : 124);
  }
}

TEST(RunToCompletion, ACancelledRunSendsNoKill) {
  Rig rig;
  rig.daemon->streams = {Conn::hanging({output("stdout", 0, "YQ==")})};
  Sink sink;
  asio::cancellation_signal cancel;
  bool finished = false;
  // finished is set whenever the coroutine completes, whatever its result.
  auto done = [&finished](std::exception_ptr, core::Result<ExecResult>) { finished = true; };
  asio::co_spawn(rig.io, run_to_completion(rig.handle(), with_timeout(10), sink.sink()),
                 asio::bind_cancellation_slot(cancel.slot(), std::move(done)));
  settle(rig.io);
  EXPECT_EQ(*sink.got, (Lines{"a"}));
  // Terminal cancellation arrives while the stream hangs.
  cancel.emit(asio::cancellation_type::terminal);
  // Allow up to three rounds of settling and one-second clock advances for the run to wind down.
  for (int i = 0; i < 3 && !finished; ++i) {
    settle(rig.io);
    if (!finished) rig.clock->advance(seconds(1));
  }
  settle(rig.io);
  EXPECT_TRUE(finished);
  // Only the stream request was ever sent: a cancelled run sends neither a kill nor an ack.
  EXPECT_EQ(rig.daemon->lines(), (Lines{"STREAM /v1/exec/e/stream?offset=0"}));
}

TEST(RunToCompletion, WaitPathRetriesThenKillsAndSynthesizes) {
  Rig rig;
  // This one scripted failure answers every request, so the polls, the kill and the final ack all
  // fail.
  rig.daemon->answers = {core::fail(transport_error("unreachable"))};
  auto r = rig.run(run_to_completion(rig.handle(), with_timeout(10), {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exec_id, "e");
  // Nothing was ever learned, so the result keeps phase Running and has no outcome.
  EXPECT_EQ(r->phase, Phase::Running);
  EXPECT_FALSE(r->outcome);
  ASSERT_TRUE(r->client_report);
  EXPECT_EQ(r->client_report->kill, ClientDeadlineReport::Kill::KillFailed);
  EXPECT_EQ(r->client_report->kill_error, "unreachable");
  EXPECT_EQ(r->client_report->ack, ClientDeadlineReport::Ack::AckFailed);
  // The wait's own expiry names the last phase it saw.
  EXPECT_EQ(r->client_report->ack_error,
            "exec e was still unknown after 60s; the record and its output are untouched and can be re-polled");
  // Polls about a second apart until 70 s, the kill there, then the grace period's polls.
  auto kill = std::find_if(rig.daemon->sent.begin(), rig.daemon->sent.end(),
                           [](const auto& s) { return s.line() == "POST /v1/exec/e/kill"; });
  ASSERT_NE(kill, rig.daemon->sent.end());
  EXPECT_EQ(kill->at, seconds(70));
  auto is_poll = [](const auto& s) { return s.line() == "GET /v1/exec/e"; };
  EXPECT_EQ(std::count_if(rig.daemon->sent.begin(), kill, is_poll), 71);
  // The last request lands at 130 s: the 70 s deadline plus the 60 s the final ack's wait lasted.
  EXPECT_EQ(rig.daemon->sent.back().at, seconds(130));
  auto a = assemble_exec_result(*r);
  EXPECT_TRUE(a.synthesized);
  // 124 is the exit code given to a result synthesized after the deadline.
  EXPECT_EQ(a.posix_exit_code, 124);
  EXPECT_EQ(a.notes.back(),
            "the client deadline of 70s expired; the kill failed (unreachable), and the final ack failed (exec e was "
            "still unknown after 60s; the record and its output are untouched and can be re-polled), so this result "
            "is synthesized: exit code 124, output unknown");
}

TEST(RunToCompletion, AckByDeadlineNamesTheLastFailure) {
  Rig rig;
  rig.daemon->answers = {kExited, core::fail(transport_error("ack lost"))};
  // With a 3 s budget, the poll finds exited but the ack fails. The run ends in an ExecTimeout
  // error whose message begins with the exec's state.
  auto r = rig.run(ack_by_deadline(rig.handle(), TimeSpan{3, 0}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire_kind(), DaemonErrorKind::ExecTimeout);
  EXPECT_EQ(r.error().message().rfind("exec e was ", 0), 0u) << r.error().message();
}

TEST(RunToCompletion, OptionsFromTheKeywords) {
  auto plain = run_to_completion_options(std::nullopt, 60.0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->deadline, (TimeSpan{28800, 0}));  // no grace added without a time-out
  EXPECT_EQ(plain->client_grace, (TimeSpan{60, 0}));
  EXPECT_EQ(plain->stream.offset, 0u);
  EXPECT_TRUE(plain->stream.reconnect);
  EXPECT_EQ(plain->stream.max_reconnects, 20u);
  EXPECT_FALSE(plain->stream.error_on_gap);  // a gap does not end the delivery
  EXPECT_EQ(plain->stream.idle_timeout, (TimeSpan{60, 0}));
  // A 10 s timeout plus 60 s grace gives 70 s. Fractions carry into nanoseconds, so 0.75 plus 0.5
  // gives 1.25 s.
  EXPECT_EQ(run_to_completion_options(10.0, 60.0)->deadline, (TimeSpan{70, 0}));
  EXPECT_EQ(run_to_completion_options(0.5, 60.0)->deadline, (TimeSpan{60, 500'000'000}));
  EXPECT_EQ(run_to_completion_options(0.75, 0.5)->deadline, (TimeSpan{1, 250'000'000}));
  auto huge = run_to_completion_options(1.8e19, 1.8e19);  // each below 2^64 s, the sum not
  ASSERT_TRUE(huge);
  // The overflowing sum saturates at the largest seconds value instead of wrapping around.
  EXPECT_EQ(huge->deadline.seconds, std::numeric_limits<std::uint64_t>::max());
  // The grace is judged first.
  auto both_bad = run_to_completion_options(-1.0, std::nan(""));
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(both_bad.error().message().rfind("NaN seconds", 0), 0u) << both_bad.error().message();
  auto bad_timeout = run_to_completion_options(-1.0, 1.0);
  ASSERT_FALSE(bad_timeout);
  // The timeout message begins with the value as given, -1.0.
  EXPECT_EQ(bad_timeout.error().message().rfind("-1.0 seconds", 0), 0u) << bad_timeout.error().message();
}

// ----- assembly -----------------------------------------------------------------------------

Outcome outcome(std::optional<int> code, std::optional<int> sig, bool timed_out = false) {
  // Builds an outcome without truncation or live writers unless a test sets them.
  Outcome o;
  o.exit_code = code;
  o.signal = sig;
  o.timed_out = timed_out;
  return o;
}

TEST(ExecResultAssembly, DerivedValues) {
  struct Row {
    const char* name;
    Phase phase;
    std::optional<Outcome> outcome;
    bool ok;
    std::optional<int> posix;
  } rows[] = {
      {"running", Phase::Running, std::nullopt, false, std::nullopt},
      {"exit 0", Phase::Exited, outcome(0, std::nullopt), true, 0},
      {"exit 3", Phase::Acked, outcome(3, std::nullopt), false, 3},
      {"signal 9", Phase::Exited, outcome(std::nullopt, 9), false, 137},
      {"timed out", Phase::Exited, outcome(0, std::nullopt, true), false, 124},
      {"neither", Phase::Exited, outcome(std::nullopt, std::nullopt), false, std::nullopt},
  };
  // done is true for every phase but Running. ok needs exit code 0 without a time-out. The POSIX
  // code is the exit code, or 128 plus the signal (9 gives 137), or 124 for a time-out, or none
  // when neither code nor signal is known.
  for (const auto& row : rows) {
    auto a = assemble_exec_result(ExecResult{"e", row.phase, row.outcome, std::nullopt});
    EXPECT_EQ(a.done, row.phase != Phase::Running) << row.name;
    EXPECT_EQ(a.ok, row.ok) << row.name;
    EXPECT_EQ(a.posix_exit_code, row.posix) << row.name;
    EXPECT_FALSE(a.synthesized) << row.name;
  }
}

TEST(ExecResultAssembly, NotesForATimeOutTruncationAndLiveWriters) {
  // A time-out alone adds exactly one note.
  EXPECT_EQ(assemble_exec_result(ExecResult{"e", Phase::Exited, outcome(0, std::nullopt, true), {}}).notes.size(), 1u);

  Outcome both = outcome(0, std::nullopt);
  // Truncation and live writers each add a note, with truncation first.
  both.truncated = both.writers_may_be_alive = true;
  auto notes = assemble_exec_result(ExecResult{"e", Phase::Exited, both, {}}).notes;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].rfind("output truncated: ", 0), 0u);
  EXPECT_EQ(notes[1].rfind("a process the command started kept its output pipes open", 0), 0u);
}

TEST(ExecResultAssembly, AKillAtTheClientDeadlineIsNotedAndCountsAsATimeOut) {
  // Killed, then collected: the real outcome is kept rather than synthesized, but the kill makes
  // it count as a time-out with code 124.
  ClientDeadlineReport killed{TimeSpan{30, 0}, ClientDeadlineReport::Kill::Killed, "", ClientDeadlineReport::Ack::Collected, ""};
  auto k = assemble_exec_result(ExecResult{"e", Phase::Acked, outcome(0, std::nullopt), killed});
  EXPECT_EQ(k.posix_exit_code, 124);
  EXPECT_FALSE(k.synthesized);
  EXPECT_EQ(k.notes.back(),
            "the client deadline of 30s expired before the exec finished; its process group was killed, and the result "
            "was collected afterwards");
  auto exited = killed;
  // If the process had already exited when the kill came, its own exit code 0 stands.
  exited.kill = ClientDeadlineReport::Kill::AlreadyExited;
  auto x = assemble_exec_result(ExecResult{"e", Phase::Acked, outcome(0, std::nullopt), exited});
  EXPECT_EQ(x.posix_exit_code, 0);
  EXPECT_NE(x.notes.back().find("its process group had already exited"), std::string::npos);
}

TEST(ExecResultAssembly, AResultNeitherKilledNorCollectedIsSynthesized) {
  // The deadline prints in seconds, with a fraction only when there is one: 12.5 s prints as
  // 12.5s, 90 s as 90s.
  for (auto [d, text] : {std::pair{TimeSpan{12, 500'000'000}, "12.5s"}, std::pair{TimeSpan{90, 0}, "90s"},
                         std::pair{TimeSpan{28800, 0}, "28800s"}}) {
    // Neither the kill nor the ack succeeded, so with no outcome the result is synthesized: not
    // ok, code 124, and both failures quoted in the last note.
    ClientDeadlineReport failed{d, ClientDeadlineReport::Kill::KillFailed, "refused", ClientDeadlineReport::Ack::AckFailed, "gone"};
    auto s = assemble_exec_result(ExecResult{"e", Phase::Running, std::nullopt, failed});
    EXPECT_TRUE(s.synthesized);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.posix_exit_code, 124);
    EXPECT_EQ(s.notes.back(), fmt::format("the client deadline of {} expired; the kill failed (refused), and the final "
                                          "ack failed (gone), so this result is synthesized: exit code 124, output "
                                          "unknown",
                                          text));
  }
}

}  // namespace
}  // namespace tarnwick::app
