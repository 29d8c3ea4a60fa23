// The HTTP client's parts without a network, and a few exchanges with a canned loopback
// server so the coroutine code also runs under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "edges/http/client.hpp"
#include "edges/http/factories.hpp"
#include "edges/http/tls.hpp"
#include "support/io_driver.hpp"

namespace {

namespace asio = boost::asio;
namespace test_support = tarnwick::test_support;
namespace http = tarnwick::edges::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Name lookup is case-insensitive. get() returns the first of repeated fields, and get_all() keeps
// insertion order. set() leaves one field, spelled as given and placed at the end, since it ends
// up after the later set-cookie. remove() drops every match.
TEST(HttpHeaders, LookupIgnoresCaseAndKeepsRepeats) {
  http::Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("content-type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  ASSERT_EQ(h.get_all("Set-cookie").size(), 2u);
  EXPECT_EQ(h.get_all("Set-cookie")[1], "b=2");
  h.set("Content-Type", "application/json");
  EXPECT_EQ(h.get_all("content-type").size(), 1u);
  EXPECT_EQ(h.fields().back().first, "Content-Type");
  h.remove("set-COOKIE");
  EXPECT_FALSE(h.contains("set-cookie"));
  EXPECT_FALSE(h.get("x-absent").has_value());
}

TEST(HttpConnectTo, ParsesEntries) {
  // The input has surrounding spaces, an empty entry between the commas and bracketed IPv6 on both
  // sides. The parser trims, skips the empty entry, lower-cases the host and strips the brackets,
  // which leaves three entries.
  auto r = http::parse_connect_to(
      " Lambda.us-east-1.amazonaws.com:443=127.0.0.1:8443 ,,[::1]:443=[::1]:9000,s3.x:443=localhost:1");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].host, "lambda.us-east-1.amazonaws.com");
  EXPECT_EQ((*r)[0].port, 443);
  EXPECT_EQ((*r)[0].addr, "127.0.0.1");
  EXPECT_EQ((*r)[0].addr_port, 8443);
  EXPECT_EQ((*r)[1].host, "::1");
  EXPECT_EQ((*r)[1].addr, "::1");
  EXPECT_EQ((*r)[2].addr, "localhost");
  // Empty input gives an empty list, not an error.
  EXPECT_TRUE(http::parse_connect_to("").value().empty());
}

TEST(HttpConnectTo, RefusesMalformedEntries) {
  // Each bad entry breaks one rule: no port on the left, no '=', no port on the right, port 0,
  // port above 65535, an IPv6 address without brackets, and a port with a letter in it.
  for (const char* bad : {"host=127.0.0.1:1", "host:443", "host:443=127.0.0.1", "host:0=a:1",
                          "host:70000=a:1", "::1:443=a:1", "host:44x=a:1"}) {
    SCOPED_TRACE(bad);
    auto r = http::parse_connect_to(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), tarnwick::core::ErrorKind::InvalidArg);
    // Every refusal has the kind InvalidArg and a message that begins by quoting the entry.
    EXPECT_TRUE(r.error().message().starts_with("TARNWICK_CONNECT_TO entry \""));
  }
}

// A loopback server that answers every request on a connection with `reply(n)`, n counting
// the requests of the whole server; an empty reply means stay silent.
class CannedServer {
 public:
  // Binding to port 0 lets the system choose a free port, and url() reads it back. Accepting is
  // queued before the thread starts running io_.
  explicit CannedServer(std::function<std::string(int)> reply)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply_(std::move(reply)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ makes run() return on the server thread, so join() can finish.
  ~CannedServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int connections() const { return connections_.load(); }
  // The numbers of the connections the client has closed, in the order it closed them.
  std::vector<int> closed() {
    std::lock_guard lock(closed_mutex_);
    return closed_;
  }

 private:
  // buf stays with the session, so bytes read past one head are kept for the next read on that
  // connection.
  struct Session {
    explicit Session(tcp::socket s, int n) : socket(std::move(s)), id(n) {}
    tcp::socket socket;
    asio::streambuf buf;
    int id;
  };

  void accept() {
    // An accept error stops the loop. Otherwise each socket gets the next connection number,
    // starting at 0, and another accept is queued.
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(s), connections_++);
      serve(session);
      accept();
    });
  }

  void serve(std::shared_ptr<Session> s) {
    // Only the request head is read, up to its blank line. Any read error, including the client
    // closing, records the connection's number in closed_.
    asio::async_read_until(s->socket, s->buf, "\r\n\r\n", [this, s](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        std::lock_guard lock(closed_mutex_);
        closed_.push_back(s->id);
        return;
      }
      // Drops exactly the head, leaving any bytes after it in buf.
      s->buf.consume(n);
      // requests_ is touched only by handlers on io_, which one thread runs, so it needs no lock.
      auto out = std::make_shared<std::string>(reply_(requests_++));
      // "#" in a reply names the connection that carries it (one of the first ten).
      if (auto at = out->find('#'); at != std::string::npos) (*out)[at] = static_cast<char>('0' + s->id % 10);
      // A silent session is kept alive in sessions_ with no read queued, so the server neither
      // answers nor notices the client leave.
      if (out->empty()) {
        sessions_.push_back(s);  // keep it open and silent
        return;
      }
      // The reply string is shared into the handler so its buffer outlives the write. A successful
      // write goes back to reading, which lets one connection carry many requests.
      asio::async_write(s->socket, asio::buffer(*out), [this, s, out](boost::system::error_code ec2, std::size_t) {
        if (!ec2) serve(s);
      });
    });
  }

  // io_ must be declared before acceptor_, because the acceptor is built from it in the
  // initializer list.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<std::string(int)> reply_;
  std::thread thread_;
  // connections_ is atomic, and closed_ is locked, because the test thread reads them while the
  // server thread writes them.
  std::atomic<int> connections_{0};
  int requests_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::mutex closed_mutex_;
  std::vector<int> closed_;
};

// Each operation of the client runs on a two-thread context of its own.
constexpr int kThreads = 2;

std::string ok_reply(const std::string& body) {
  // The X-A header is sent twice under different cases, so get_all on "x-a" returns both and its
  // last value is "2".
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-A: 1\r\nx-a: 2\r\n\r\n" + body;
}

// Three requests in turn on one client share one connection, and the server numbers them 0, 1 and
// 2.
TEST(HttpClientLoopback, ReusesTheConnectionAndCollectsBodies) {
  CannedServer server([](int n) { return ok_reply("reply " + std::to_string(n)); });
  auto client = http::Client::make().value();
  auto url = server.url("/x");
  auto results = test_support::run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      http::Request req;
      req.url = url;
      auto r = co_await client->send(std::move(req));
      out.push_back(r ? r->body + "/" + std::string(r->headers.get_all("x-a").back()) : r.error().message());
    }
    co_return out;
  }, kThreads);
  EXPECT_EQ(results, (std::vector<std::string>{"reply 0/2", "reply 1/2", "reply 2/2"}));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client->connections_opened(), 1u);
}

// Reading the trust store is most of what a TLS context costs: plain http never does it.
TEST(HttpClientLoopback, PlainHttpMakesNoTlsContext) {
  CannedServer server([](int) { return ok_reply("plain"); });
  // The counter is compared before and after, so contexts made by other tests in the process don't
  // matter.
  auto before = http::detail::shared_contexts_made();
  auto client = http::Client::make().value();
  auto url = server.url("/x");
  auto body = test_support::run_to_end([&]() -> asio::awaitable<std::string> {
    http::Request req;
    req.url = url;
    auto r = co_await client->send(std::move(req));
    co_return r ? r->body : r.error().message();
  }, kThreads);
  EXPECT_EQ(body, "plain");
  EXPECT_EQ(http::detail::shared_contexts_made(), before);
}

// The first request gets silence and runs into the 300 ms deadline, shown as "0.3s". The second
// announces 1000000 bytes against a cap of 999999 but sends only "abc". The client has to refuse
// on the head alone, because waiting for the body would end in a timeout instead.
TEST(HttpClientLoopback, SilenceHitsTheDeadlineAndCapsRefuseEarly) {
  CannedServer server([](int n) -> std::string {
    if (n == 0) return "";  // silent
    return "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc";
  });
  http::ClientOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  auto client = http::Client::make(options).value();
  auto url = server.url("/");
  auto results = test_support::run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    http::Request a;
    a.url = url;
    auto r1 = co_await client->send(std::move(a));
    out.push_back(r1 ? "ok" : r1.error().message());
    http::Request b;
    b.url = url;
    http::BodyLimits limits;
    limits.cap = 999999;
    auto r2 = co_await client->send(std::move(b), limits);
    out.push_back(r2 ? "ok" : r2.error().message());
    // failure_of() sorts the error into a failure kind, and name() gives its text.
    if (!r2) out.push_back(std::string(http::name(http::failure_of(r2.error()).value())));
    co_return out;
  }, kThreads);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "request timed out after 0.3s");
  EXPECT_EQ(results[1], "response body of 1000000 bytes exceeds 999999 bytes");
  EXPECT_EQ(results[2], "TooLarge");
}

// Both requests time out. failed_after_head() tells them apart: false for the one with no head,
// true for the one whose body stalled after 5 of 10 bytes.
TEST(HttpClientLoopback, ADeadlineInTheBodyIsMarkedAfterTheHead) {
  // The first request gets no head at all; the second a head and half its body, then silence.
  CannedServer server([](int n) -> std::string {
    if (n == 0) return "";
    return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde";
  });
  http::ClientOptions options;
  options.request_timeout = std::chrono::milliseconds(300);
  auto client = http::Client::make(options).value();
  auto url = server.url("/");
  auto results = test_support::run_to_end([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      http::Request req;
      req.url = url;
      auto r = co_await client->send(std::move(req));
      if (r) {
        out.push_back("ok");
        continue;
      }
      out.push_back(fmt::format("{} {} {}", r.error().message(), http::name(http::failure_of(r.error()).value()),
                                http::failed_after_head(r.error())));
    }
    co_return out;
  }, kThreads);
  EXPECT_EQ(results, (std::vector<std::string>{"request timed out after 0.3s Timeout false",
                                               "request timed out after 0.3s Timeout true"}));
  // An error that did not come from the client is never marked as after the head.
  EXPECT_FALSE(http::failed_after_head(tarnwick::core::Error::make(tarnwick::core::ErrorKind::Retryable, "x")));
}

// The chunked body arrives as the pieces "abc" and "de". next() gives an error, an empty optional
// at the end, or a piece. Asking again after the end must still give the end.
TEST(HttpClientLoopback, StreamsPiecesAndEndsCleanly) {
  CannedServer server([](int) {
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  });
  auto client = http::Client::make().value();
  auto url = server.url("/s");
  auto body = test_support::run_to_end([&]() -> asio::awaitable<std::string> {
    http::Request req;
    req.url = url;
    auto r = co_await client->open(std::move(req), std::chrono::seconds(5));
    if (!r) co_return r.error().message();
    std::string all;
    for (;;) {
      auto piece = co_await r->body->next();
      if (!piece) co_return piece.error().message();
      if (!*piece) break;
      all += **piece;
    }
    auto again = co_await r->body->next();
    if (!again || *again) co_return std::string("not ended");
    co_return all;
  }, kThreads);
  EXPECT_EQ(body, "abcde");
}

// As `run`, with the operation on a strand, as a client that runs on its caller's strand needs.
template <class T>
T run_on_strand(std::function<asio::awaitable<T>()> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(asio::make_strand(io), std::move(op), asio::use_future);
  std::thread other([&io] { io.run(); });
  io.run();
  other.join();
  return fut.get();
}

// Pulls a stream to its end: the pieces joined, or the error's text.
asio::awaitable<std::string> drain(http::BodyStream& body) {
  // Collects pieces until next() reports the end, or stops at the first error.
  std::string all;
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) co_return "error: " + piece.error().message();
    if (!*piece) co_return all;
    all += **piece;
  }
}

// Nine requests cycle through a 200000-byte Content-Length body, a chunked body and a small body.
// Request n on the server is the test's i only because all of them share one connection, which the
// last two checks confirm.
TEST(HttpClientLoopback, OnTheCallersStrandBodiesOfEveryFramingStreamOverOneConnection) {
  const std::string large(200000, 'L');
  CannedServer server([&](int n) -> std::string {
    switch (n % 3) {
      case 0:
        return ok_reply(large);
      case 1:
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
      default:
        return ok_reply("small " + std::to_string(n));
    }
  });
  http::ClientOptions options;
  options.on_caller_strand = true;
  auto client = http::Client::make(options).value();
  auto url = server.url("/s");
  auto bodies = run_on_strand<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 9; ++i) {
      http::Request req;
      req.url = url;
      auto r = co_await client->open(std::move(req), std::chrono::seconds(5));
      if (!r) {
        out.push_back(r.error().message());
        continue;
      }
      auto body = co_await drain(*r->body);
      out.push_back(std::move(body));
    }
    co_return out;
  });
  ASSERT_EQ(bodies.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const std::string want = i % 3 == 0 ? large : i % 3 == 1 ? std::string("abcde") : "small " + std::to_string(i);
    // Comparing with == keeps a failure from printing 200000 characters; only the first 80 are
    // shown.
    EXPECT_TRUE(bodies[i] == want) << bodies[i].substr(0, 80);
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client->connections_opened(), 1u);
}

// A server that answers one request in two parts: `first` at once, `rest` once the test lets it.
class TwoPartServer {
 public:
  // Blocking calls on a thread of its own serve exactly one connection: read the head, send first,
  // wait for go_on(), then send rest. A failed second write is ignored. Waiting on done_ keeps the
  // socket open until the destructor.
  TwoPartServer(std::string first, std::string rest)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, first, rest] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      asio::streambuf head;
      asio::read_until(s, head, "\r\n\r\n");
      asio::write(s, asio::buffer(first));
      go_.get_future().wait();
      boost::system::error_code ec;
      asio::write(s, asio::buffer(rest), ec);
      done_.get_future().wait();
    });
  }
  ~TwoPartServer() {
    done_.set_value();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  void go_on() { go_.set_value(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<void> go_;
  std::promise<void> done_;
  std::thread thread_;
};

// Waits (boundedly, `tries` times) until the stream's next piece is at hand.
asio::awaitable<bool> until_at_hand(http::BodyStream& body, int tries) {
  // Checks at_hand() every 5 ms, at most tries times. With tries at 0, it checks only once.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < tries && !body.at_hand(); ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return body.at_hand();
}

TEST(HttpClientLoopback, AStreamOnTheCallersStrandSaysWhenItsNextPieceIsAtHand) {
  for (bool on_caller : {true, false}) {
    SCOPED_TRACE(on_caller);
    TwoPartServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n");
    http::ClientOptions options;
    options.on_caller_strand = on_caller;
    auto client = http::Client::make(options).value();
    auto url = server.url();
    const int tries = on_caller ? 1000 : 0;  // a stream that cannot tell is asked once
    auto seen = run_on_strand<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      http::Request req;
      req.url = url;
      auto r = co_await client->open(std::move(req), std::chrono::seconds(5));
      if (!r) co_return std::vector<std::string>{r.error().message()};
      auto& body = *r->body;
      // What came with the head is at hand; after it, nothing until the server goes on.
      const bool with_head = co_await until_at_hand(body, tries);
      out.push_back(fmt::format("{}", with_head));
      auto first = co_await body.next();
      // "?" stands for either an error or an early end.
      out.push_back(first && *first ? **first : std::string("?"));
      // The first chunk has been taken, and the rest is still held back by the server, so nothing
      // should be at hand.
      out.push_back(fmt::format("{}", body.at_hand()));
      server.go_on();
      const bool later = co_await until_at_hand(body, tries);
      out.push_back(fmt::format("{}", later));
      auto rest = co_await drain(body);
      out.push_back(std::move(rest));
      co_return out;
    });
    if (on_caller) {
      EXPECT_EQ(seen, (std::vector<std::string>{"true", "abc", "false", "true", "de"}));
    } else {
      // Only a stream that runs on its caller's strand can tell.
      EXPECT_EQ(seen, (std::vector<std::string>{"false", "abc", "false", "false", "de"}));
    }
  }
}

// Two answers held at once, then two more: how many connections that takes depends on how
// many idle ones the pool keeps.
TEST(HttpClientLoopback, IdleConnectionsBeyondTheSettingAreClosed) {
  // Each round holds two answers open at once. With max_idle 1, the first round opens connections
  // 0 and 1, but only one stays idle. The second round reuses it and opens a third, giving 3. With
  // 8, both stay idle and are reused, giving 2.
  for (auto [max_idle, opened] : {std::pair<std::size_t, std::uint64_t>{1, 3}, {8, 2}}) {
    SCOPED_TRACE(max_idle);
    CannedServer server([](int n) { return ok_reply("r" + std::to_string(n)); });
    http::ClientOptions options;
    options.on_caller_strand = true;
    options.max_idle_per_origin = max_idle;
    auto client = http::Client::make(options).value();
    auto url = server.url("/");
    auto bodies = run_on_strand<std::string>([&]() -> asio::awaitable<std::string> {
      std::string out;
      for (int round = 0; round < 2; ++round) {
        http::Request a;
        a.url = url;
        http::Request b;
        b.url = url;
        auto ra = co_await client->open(std::move(a), std::chrono::seconds(5));
        auto rb = co_await client->open(std::move(b), std::chrono::seconds(5));
        if (!ra || !rb) co_return std::string("open failed");
        auto first = co_await drain(*ra->body);
        auto second = co_await drain(*rb->body);
        out += first + second;
      }
      co_return out;
    });
    EXPECT_EQ(bodies, "r0r1r2r3");
    EXPECT_EQ(client->connections_opened(), opened);
  }
}

// An io_context run by a thread of its own for the test's life: a context that lives on, as a
// runtime worker's or a caller loop's does.
struct LiveContext {
  // The work guard keeps run() from returning while the context is idle. It is declared before
  // thread, so it exists when the thread starts. The destructor releases it, stops the context and
  // joins.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~LiveContext() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the test thread until the coroutine finishes on the live context.
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }
};

TEST(HttpClientLoopback, IdleConnectionsServeEveryContextAndTheOldestMakesRoom) {
  // Each reply body is the number of the connection that carried it, thanks to the "#" swap in
  // serve().
  CannedServer server([](int) { return ok_reply("#"); });
  http::ClientOptions options;
  options.max_idle_per_origin = 2;
  auto client = http::Client::make(options).value();
  auto url = server.url("/");
  auto request = [&] {
    http::Request r;
    r.url = url;
    return r;
  };
  LiveContext a;
  LiveContext b;
  // Three answers open at once on one context, finished in order: the first to go idle is the
  // one closed when the third makes the pool overflow.
  auto three = [&]() -> asio::awaitable<std::string> {
    std::vector<http::StreamingResponse> open;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await client->open(request(), std::chrono::seconds(5));
      if (!r) co_return r.error().message();
      open.push_back(std::move(*r));
    }
    std::string out;
    for (auto& r : open) out += (co_await r.body->read_all(100)).value_or("?");
    co_return out;
  };
  // Connections 0, 1 and 2 answer in order. When they go idle in that order with room for 2,
  // connection 0 is the one closed.
  EXPECT_EQ(a.run(three()), "012");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.closed().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server.closed(), std::vector<int>{0});
  // Another context is served by the newest idle connection, moved to it, and keeps it.
  auto one = [&]() -> asio::awaitable<std::string> {
    auto r = co_await client->send(request());
    co_return r ? r->body : r.error().message();
  };
  // Context b gets the newest idle connection, number 2, and gets it again on its second request.
  // Context a then gets 1, and no fourth connection is opened.
  EXPECT_EQ(b.run(one()), "2");
  EXPECT_EQ(b.run(one()), "2");
  EXPECT_EQ(a.run(one()), "1");
  EXPECT_EQ(server.connections(), 3);
}

}  // namespace

namespace {

TEST(HttpFactories, BaseUrlRule) {
  EXPECT_EQ(http::normalize_base_url("vm.example:9000///"), "https://vm.example:9000");
  EXPECT_EQ(http::normalize_base_url("http://127.0.0.1:9000/"), "http://127.0.0.1:9000");
  EXPECT_EQ(http::normalize_base_url("https://h"), "https://h");
  EXPECT_EQ(http::normalize_base_url("HTTP://h/"), "https://HTTP://h");
}

TEST(HttpFactories, SigningReplacesEarlierSignatureHeaders) {
  tarnwick::edges::aws::Credentials creds{"AKID", "secret", "token", std::nullopt};
  http::Request req;
  req.method = "POST";
  req.url = "https://lambda.us-east-1.amazonaws.com/2025-09-09/rozuzeds";
  req.headers.add("content-type", "application/json");
  req.body = std::make_shared<const std::string>("{}");
  // A fixed time and fixed credentials make the signature repeatable, so signing twice must give
  // the same authorization.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_TRUE(http::sign_control_request(req, creds, "us-east-1", "lambda", {}, when).has_value());
  auto first = std::string(req.headers.get("authorization").value());
  // A retry signs again: one of each header, never two.
  ASSERT_TRUE(http::sign_control_request(req, creds, "us-east-1", "lambda", {}, when).has_value());
  EXPECT_EQ(req.headers.get_all("authorization").size(), 1u);
  EXPECT_EQ(req.headers.get_all("x-amz-security-token").size(), 1u);
  EXPECT_EQ(req.headers.get("authorization").value(), first);
  EXPECT_EQ(req.headers.get("x-amz-date").value(), "20231114T221320Z");
  // No x-amz-content-sha256 header is added by this signing.
  EXPECT_FALSE(req.headers.contains("x-amz-content-sha256"));

  http::Request bad;
  bad.url = "not a url";
  // A URL that cannot be parsed fails with the kind Unexpected, not InvalidArg, under a fixed
  // prefix.
  auto r = http::sign_control_request(bad, creds, "us-east-1", "lambda");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), tarnwick::core::ErrorKind::Unexpected);
  EXPECT_TRUE(r.error().message().starts_with("could not build the signable request: "));
}

TEST(HttpFactories, ControlClientCarriesItsTimeouts) {
  // The argument sets the request timeout in seconds. The connect timeout comes out as 10 s, and
  // redirects are off.
  auto client = http::build_control_http_client(60);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ((*client)->options().request_timeout, std::chrono::seconds(60));
  EXPECT_FALSE((*client)->options().follow_redirects);
}

}  // namespace
