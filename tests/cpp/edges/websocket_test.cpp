// The WebSocket client against a loopback server that writes raw frames: messages read in
// pieces, pings answered, close frames with and without a code, the upgrade's answers, and a
// socket dropped while a read is pending (the sanitizer run watches that one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <linux/sockios.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>

#include "core/text.hpp"
#include "edges/ws/websocket.hpp"
#include "support/io_driver.hpp"

namespace {

namespace asio = boost::asio;
namespace test_support = tarnwick::test_support;
namespace ws = tarnwick::edges::ws;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// One connection served on its own thread with blocking calls: the upgrade answer, then the
// script, which writes and reads raw frames.
class RawServer {
 public:
  struct Conn {
    tcp::socket& s;
    std::string request;  // the upgrade request's head

    void send(std::uint8_t opcode, const std::string& payload, bool fin = true) {
      std::string f;
      f += static_cast<char>((fin ? 0x80 : 0) | opcode);
      if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
      } else if (payload.size() < 65536) {
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
      } else {
        f += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
      }
      f += payload;
      asio::write(s, asio::buffer(f));
    }
    // The next frame from the client: its opcode and unmasked payload.
    std::pair<int, std::string> read() {
      std::uint8_t head[2];
      asio::read(s, asio::buffer(head));
      std::uint64_t len = head[1] & 0x7f;
      if (len >= 126) {
        std::uint8_t ext[8];
        std::size_t n = len == 126 ? 2 : 8;
        asio::read(s, asio::buffer(ext, n));
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
      }
      std::uint8_t mask[4];
      asio::read(s, asio::buffer(mask));
      std::string payload(len, '\0');
      asio::read(s, asio::buffer(payload));
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      return {head[0] & 0x0f, payload};
    }
    // Drops the connection with a reset once the client's kernel has acknowledged everything
    // sent (a reset discards what is still queued), without reading what the client sent.
    void reset() {
      for (int i = 0; i < 1000; ++i) {
        int queued = 0;
        if (::ioctl(s.native_handle(), SIOCOUTQ, &queued) != 0 || queued == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
    }
  };

  // `answer`: the status line and extra headers; empty means the standard 101.
  RawServer(std::function<void(Conn&)> script, std::string answer = "")
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script), answer = std::move(answer)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      Conn c{s, head};
      request_ = head;
      if (!answer.empty()) {
        asio::write(s, asio::buffer(answer), ec);
        s.close(ec);
        return;
      }
      auto key_at = head.find("Sec-WebSocket-Key: ");
      auto key = head.substr(key_at + 19, head.find("\r\n", key_at) - key_at - 19);
      auto accept = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      std::uint8_t digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
      auto reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   tarnwick::core::base64_encode(std::span<const std::uint8_t>(digest, SHA_DIGEST_LENGTH)) +
                   "\r\n\r\n";
      asio::write(s, asio::buffer(reply), ec);
      try {
        script(c);
      } catch (const std::exception&) {
        // the client went away: the test's own checks tell
      }
    });
  }
  ~RawServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/tcp?port=1"; }
  void join() { thread_.join(); }
  const std::string& request() const { return request_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string request_;
};

asio::awaitable<tarnwick::core::Result<std::unique_ptr<ws::MessageSocket>>> dial(std::string url) {
  tarnwick::edges::http::Headers headers;
  headers.add("authorization", "Bearer t");
  auto target = ws::parse_url(url);
  if (!target) co_return tarnwick::core::fail(target.error());
  co_return co_await ws::connect(std::move(*target), std::move(headers));
}

// Every event until the end, data as "binary:N:done" or "text:N:more", the end as
// "closed:CODE:REASON", "closed:none", "ended" or "error:...".
asio::awaitable<std::vector<std::string>> read_all(ws::MessageSocket& s, std::size_t piece) {
  std::vector<std::string> out;
  Bytes buf(piece);
  for (;;) {
    auto ev = co_await s.read_some(buf);
    if (!ev) {
      out.push_back("error:" + ev.error().message());
      co_return out;
    }
    switch (ev->type) {
      case ws::ReadEvent::Type::Data:
        out.push_back(std::string(ev->kind == ws::MessageKind::Binary ? "binary:" : "text:") + std::to_string(ev->size) +
                      (ev->message_done ? ":done" : ":more"));
        break;
      case ws::ReadEvent::Type::Closed:
        out.push_back(ev->close ? "closed:" + std::to_string(ev->close->code) + ":" + ev->close->reason : "closed:none");
        co_return out;
      case ws::ReadEvent::Type::Ended:
        out.push_back("ended");
        co_return out;
    }
  }
}

TEST(WebSocketClient, ReadsMessagesInPiecesAnswersPingsAndReportsTheClose) {
  std::vector<std::pair<int, std::string>> seen;
  RawServer server([&seen](RawServer::Conn& c) {
    c.send(0x2, std::string(10000, 'b'));
    c.send(0x9, "ping?");
    seen.push_back(c.read());  // the pong
    c.send(0x1, "hi", false);  // a text message in two frames
    c.send(0x0, "!!");
    c.send(0x2, "");
    c.send(0x8, std::string("\x03\xf0gone", 6));  // 1008
    seen.push_back(c.read());                     // the client's close answer
  });
  auto events = test_support::run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = co_await dial(server.url());
    if (!s) co_return std::vector<std::string>{s.error().message()};
    co_return co_await read_all(**s, 4096);
  });
  server.join();
  // The 10000-byte message comes in pieces of at most 4096 bytes, only the last one done.
  std::size_t total = 0;
  std::size_t i = 0;
  for (; i < events.size() && events[i].starts_with("binary:"); ++i) {
    auto size = std::stoul(events[i].substr(7));
    EXPECT_LE(size, 4096u);
    total += size;
    if (events[i].ends_with(":done")) break;
  }
  EXPECT_EQ(total, 10000u);
  ASSERT_LT(i, events.size());
  EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(i) + 1, events.end()),
            (std::vector<std::string>{"text:2:more", "text:2:done", "binary:0:done", "closed:1008:gone"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{0xA, "ping?"}));
  EXPECT_EQ(seen[1].first, 0x8);
  EXPECT_NE(server.request().find("authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_EQ(server.request().find("User-Agent"), std::string::npos);
  EXPECT_NE(server.request().find("GET /v1/tcp?port=1 HTTP/1.1"), std::string::npos);
}

// Beast hands over a frame's first 1.5 KiB with its header; when the rest of the frame is
// already here, the same read takes it too, so the frame is one piece. A piece never runs into
// the next frame (here a ping sits between a message's two frames), and the ping is answered.
TEST(WebSocketClient, AFrameWhoseRestIsAlreadyHereIsReadAsOnePiece) {
  std::promise<void> all_sent;
  std::vector<std::pair<int, std::string>> seen;
  RawServer server([&](RawServer::Conn& c) {
    c.send(0x2, std::string(40000, 'a'));
    c.send(0x2, std::string(3000, 'b'), false);
    c.send(0x9, "ping?");
    c.send(0x0, std::string(3000, 'c'));
    c.send(0x8, std::string("\x03\xe8", 2));
    all_sent.set_value();  // on loopback every byte is in the client's socket by now
    seen.push_back(c.read());  // the pong
    seen.push_back(c.read());  // the close answer
  });
  auto events = test_support::run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = co_await dial(server.url());
    if (!s) co_return std::vector<std::string>{s.error().message()};
    all_sent.get_future().wait();
    co_return co_await read_all(**s, 65536);
  });
  server.join();
  EXPECT_EQ(events, (std::vector<std::string>{"binary:40000:done", "binary:3000:more", "binary:3000:done",
                                              "closed:1000:"}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{0xA, "ping?"}));
}

TEST(WebSocketClient, AnEmptyCloseAndAnEndWithoutOne) {
  RawServer empty([](RawServer::Conn& c) {
    c.send(0x8, "");
    c.read();
  });
  auto a = test_support::run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = co_await dial(empty.url());
    co_return co_await read_all(**s, 64);
  });
  EXPECT_EQ(a, (std::vector<std::string>{"closed:none"}));

  RawServer dropped([](RawServer::Conn& c) {
    c.send(0x2, "x");
    c.s.shutdown(tcp::socket::shutdown_send);
    c.read();  // waits for the client to go
  });
  auto b = test_support::run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = co_await dial(dropped.url());
    co_return co_await read_all(**s, 64);
  });
  EXPECT_EQ(b, (std::vector<std::string>{"binary:1:done", "ended"}));
}

// Beast answers a close inside the read that received it; a peer that resets the connection
// right after its close fails that answer, and the close must still be what the read reports.
TEST(WebSocketClient, ACloseFrameIsReportedWhenThePeerResetsRightAfterIt) {
  struct Case {
    std::string frame;  // the close frame's payload
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::string("\x03\xe8" "done", 6), {"binary:1:done", "closed:1000:done"}},
      {std::string("\x03\xf3" "busy", 6), {"binary:1:done", "closed:1011:busy"}},
      {"", {"binary:1:done", "closed:none"}},
  };
  for (const auto& c : cases) {
    RawServer server([&c](RawServer::Conn& conn) {
      conn.send(0x2, "x");
      conn.send(0x8, c.frame);
      conn.reset();
    });
    auto events = test_support::run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
      auto s = co_await dial(server.url());
      co_return co_await read_all(**s, 64);
    });
    EXPECT_EQ(events, c.expected);
  }
}

TEST(WebSocketClient, WritesOneFramePerMessageAndSendsCloseFrames) {
  std::vector<std::pair<int, std::string>> seen;
  RawServer server([&seen](RawServer::Conn& c) {
    for (int i = 0; i < 3; ++i) seen.push_back(c.read());
    c.send(0x8, "");  // answers the client's close
  });
  auto r = test_support::run_to_end([&]() -> asio::awaitable<std::string> {
    auto s = co_await dial(server.url());
    Bytes big(70000, 7);
    auto w1 = co_await (*s)->write(ws::MessageKind::Binary, big);
    Bytes ok{'o', 'k'};  // hoisted: no braced list inside a co_await expression
    auto w2 = co_await (*s)->write(ws::MessageKind::Text, ok);
    auto closed = co_await (*s)->close(std::nullopt);
    co_return std::string(w1 && w2 ? "written" : "failed") + (closed ? "/closed" : "/" + closed.error().message());
  });
  server.join();
  EXPECT_EQ(r, "written/closed");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 0x2);
  EXPECT_EQ(seen[0].second.size(), 70000u);  // one frame, not fragmented
  EXPECT_EQ(seen[1], (std::pair<int, std::string>{0x1, "ok"}));
  EXPECT_EQ(seen[2], (std::pair<int, std::string>{0x8, ""}));  // empty close
}

TEST(WebSocketClient, UpgradeAnswers) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       "the server answered 401 Unauthorized instead of upgrading to a WebSocket"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: bm9wZQ==\r\n\r\n",
       "the WebSocket upgrade failed: "},
      {"garbage\r\n\r\n", "the WebSocket upgrade failed: "},
  };
  for (const auto& c : cases) {
    RawServer server([](RawServer::Conn&) {}, c.answer);
    auto r = test_support::run_to_end([&]() -> asio::awaitable<std::string> {
      auto s = co_await dial(server.url());
      co_return s ? "connected" : s.error().message();
    });
    EXPECT_TRUE(r.starts_with(c.expected)) << r;
  }
  auto r = test_support::run_to_end([]() -> asio::awaitable<std::string> {
    auto s = co_await dial("ws:///v1/tcp?port=1");
    co_return s ? "connected" : s.error().message();
  });
  EXPECT_EQ(r, "the URL names no host");
  EXPECT_EQ(ws::parse_url("http://h/x").error().message(), "the scheme must be ws or wss");
}

TEST(WebSocketClient, DroppingTheSocketWhileAReadWaitsEndsThatRead) {
  RawServer server([](RawServer::Conn& c) { c.read(); });  // silent until the client goes
  asio::io_context io;
  std::unique_ptr<ws::MessageSocket> socket;
  std::string outcome;
  auto reader = [&]() -> asio::awaitable<void> {
    auto s = co_await dial(server.url());
    socket = std::move(*s);
    Bytes buf(16);
    auto ev = co_await socket->read_some(buf);
    outcome = ev ? "event" : ev.error().message();
  };
  asio::co_spawn(io, reader, asio::detached);
  // Let the read start, then drop the socket under it.
  while (!socket) io.run_one();
  io.poll();
  socket.reset();
  io.run();
  EXPECT_TRUE(outcome.starts_with("reading from the WebSocket failed: ")) << outcome;
}

// With no file descriptor left the socket cannot be opened, and the error says so rather than
// reporting a cancelled operation. In a child process, whose limit hurts no other test.
TEST(WebSocketClient, RunningOutOfDescriptorsNamesTheCause) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto where = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    asio::io_context child;
    asio::steady_timer reactor(child);  // the reactor's own descriptors come first
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(256, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    std::string message = "connected";
    auto dialing = [&]() -> asio::awaitable<void> {
      auto s = co_await dial("ws://" + where + "/v1/tcp?port=1");
      if (!s) message = s.error().message();
    };
    asio::co_spawn(child, dialing, asio::detached);
    child.run();
    auto written = ::write(out[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string message;
  char piece[256];
  for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) > 0;) message.append(piece, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(message, "could not connect to " + where + ": Too many open files");
}

}  // namespace
