// The port forward over real loopback sockets: a scripted guest service behind it, raw
// clients in front, the 5 s limits on a virtual clock and the response timeout made short.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "app/session/token_cache.hpp"
#include "edges/forward/connection.hpp"
#include "edges/forward/rules.hpp"
#include "edges/forward/serve.hpp"
#include "support/virtual_clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace std::chrono_literals;
using namespace std::string_literals;
using edges::forward::tcp;
using edges::http::Headers;
using edges::serve::ConnectionEnd;
using edges::serve::PortForwardReport;
namespace forward = edges::forward;

// A message as the raw test sockets see it: the start line, the headers in arrival order and the
// decoded body.
struct Message {
  std::string start;  // the request or status line
  Headers headers;
  std::string body;
};

// Reads a head up to its blank line; nothing at a clean end before any byte.
std::optional<Message> read_head(tcp::socket& s, std::string& buffer) {
  boost::system::error_code ec;
  // read_until may pull in bytes past the blank line; they stay in buffer for read_body and for
  // the next head, which is why callers keep one buffer per socket across calls.
  auto n = asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
  if (ec) return std::nullopt;
  std::string head = buffer.substr(0, n);
  buffer.erase(0, n);
  Message m;
  std::size_t pos = head.find("\r\n");
  m.start = head.substr(0, pos);
  pos += 2;
  // Each header line is split at its first colon and the value loses its leading spaces; the loop
  // ends at the empty line that closes the head.
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == pos) break;
    auto line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    m.headers.add(line.substr(0, colon), value);
    pos = end + 2;
  }
  return m;
}

// Reads only the shortfall beyond what is already buffered and leaves any surplus in the buffer; a
// read error throws, which read_body turns into false.
void read_exactly(tcp::socket& s, std::string& buffer, std::size_t n, std::string& out) {
  if (buffer.size() < n) asio::read(s, asio::dynamic_buffer(buffer), asio::transfer_exactly(n - buffer.size()));
  out = buffer.substr(0, n);
  buffer.erase(0, n);
}

// A message's body by its framing: sized, chunked, or (with `to_end`) up to the end.
bool read_body(tcp::socket& s, std::string& buffer, Message& m, bool to_end) {
  try {
    // Content-Length takes precedence over chunked framing, and a value stoul cannot parse throws,
    // which also ends in false.
    if (auto len = m.headers.get("content-length")) {
      read_exactly(s, buffer, std::stoul(std::string(*len)), m.body);
      return true;
    }
    if (m.headers.get("transfer-encoding") == "chunked") {
      for (;;) {
        auto n = asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n");
        // The size line is hex, and size plus 2 bytes are read so the chunk's closing CRLF goes
        // too; for "1388" that is 5000 bytes of data and 5002 read, and the final zero chunk reads
        // only its closing CRLF.
        auto size = std::stoul(buffer.substr(0, n - 2), nullptr, 16);
        buffer.erase(0, n);
        std::string piece;
        read_exactly(s, buffer, size + 2, piece);
        if (size == 0) return true;
        m.body += piece.substr(0, size);
      }
    }
    // With to_end the body is everything up to the peer's close, and it counts only if the read
    // ended in a clean EOF; with neither framing nor to_end the body stays empty, as for a GET.
    if (to_end) {
      boost::system::error_code ec;
      asio::read(s, asio::dynamic_buffer(buffer), ec);
      m.body = std::move(buffer);
      buffer.clear();
      return ec == asio::error::eof;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string response_text(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
                          bool sized = true) {
  // Every response carries the reason "X", so a test that reads "200 OK" sees the forward's own
  // reason phrase; Content-Length is added unless sized is false.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (sized) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// A guest HTTP service on 127.0.0.1: every request it reads (head and sized body) is kept,
// then `respond` answers it on the socket and says whether to read another.
class FakeGuest {
 public:
  using Respond = std::function<bool(const Message&, tcp::socket&, std::string& buffer)>;

  // Port 0 lets the system choose a free loopback port, which is read into port_ before the accept
  // thread starts, so port() is ready for the caller.
  explicit FakeGuest(Respond respond) : respond_(std::move(respond)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~FakeGuest() {
    // Teardown runs in order: the flag, a connection that wakes the blocking accept so accept_loop
    // returns, its join, a shutdown of every socket still open so a serving thread blocked in a
    // read fails out, then the joins of the serving threads.
    stopping_ = true;
    {
      tcp::socket wake(io_);
      boost::system::error_code ec;
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      // Shutdown rather than close, because each serving thread still owns its socket and closes
      // it itself.
      for (auto* s : open_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::vector<Message> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      // The destructor's wake connection is accepted too; checking stopping_ first drops it
      // without serving it.
      if (stopping_ || ec) return;
      // connections_ counts guest connections, so tests can show that the forward reused them.
      ++connections_;
      std::lock_guard lock(mutex_);
      // Entries in open_ are added and removed under the mutex, so the destructor shuts down only
      // sockets whose serving thread has not yet closed them.
      open_.push_back(s.get());
      serving_.emplace_back([this, s] { serve(*s); });
    }
  }
  void serve(tcp::socket& s) {
    std::string buffer;
    for (;;) {
      auto m = read_head(s, buffer);
      // Requests are read by their own framing, never to the end; a failed head or body ends this
      // connection.
      if (!m || !read_body(s, buffer, *m, false)) break;
      {
        std::lock_guard lock(mutex_);
        // Kept before respond runs, so seen() lists a request even while its answer is held back.
        seen_.push_back(*m);
      }
      if (!respond_(*m, s, buffer)) break;
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, &s);
    boost::system::error_code ec;
    s.close(ec);
  }

  Respond respond_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::thread> serving_;
  std::vector<tcp::socket*> open_;
  std::vector<Message> seen_;
};

// Answers every request with a small body naming its target.
bool echo_target(const Message& m, tcp::socket& s, std::string&) {
  // The request line in the body lets a test check the path and query the guest received.
  asio::write(s, asio::buffer(response_text(200, {{"X-Guest", "yes"}}, "saw " + m.start)));
  return true;
}

// Records each port list it is asked to mint for and returns a fixed token with a port header of
// "1", so tests can see that value replaced; agent minting returns no headers.
class TokenSource final : public app::ProxyTokenSource {
 public:
  asio::awaitable<core::Result<app::ProxyHeaders>> mint_agent() override { co_return app::ProxyHeaders{}; }
  asio::awaitable<core::Result<app::ProxyHeaders>> mint_ports(std::vector<std::uint16_t> ports) override {
    asked.push_back(ports);
    co_return app::ProxyHeaders{{"X-aws-proxy-auth", "minted-token"}, {"X-aws-proxy-port", "1"}};
  }
  std::vector<std::vector<std::uint16_t>> asked;
};

class Forward : public ::testing::Test {
 protected:
  // io_ runs the forwards on one thread, kept running by the work guard; client_io_ is never run
  // and only backs the blocking client sockets.
  Forward() : work_(asio::make_work_guard(io_)) { runner_ = std::thread([this] { io_.run(); }); }
  ~Forward() override {
    // The handle goes before the guard, so once the forward's work is done io_.run returns and the
    // join ends.
    handle_.reset();
    work_.reset();
    runner_.join();
  }

  void start(std::uint16_t guest_port, forward::ForwardHooks hooks = {},
             std::shared_ptr<app::ProxyTokenCache> cache = nullptr, const char* bind = "127.0.0.1",
             std::string endpoint = "http://127.0.0.1:1") {
    // The virtual clock is the default, so the 5 s limits move only when advance is called.
    if (!hooks.clock) hooks.clock = clock_;
    forward::PortForwardOptions options;
    options.guest_port = guest_port;
    options.bind = tcp::endpoint(asio::ip::make_address(bind), 0);
    // With a cache the endpoint is pointed at the guest's own port; without one it stays on port
    // 1.
    if (cache) endpoint = "http://127.0.0.1:" + std::to_string(guest_port);
    auto started = forward::start_port_forward(io_.get_executor(), forward::ForwardTarget{endpoint, cache}, options,
                                               std::move(hooks));
    ASSERT_TRUE(started) << started.error().message();
    handle_ = *started;
  }

  core::Result<PortForwardReport> stop(std::optional<core::TimeSpan> timeout = std::nullopt) {
    // The stop runs as a coroutine on io_; 20 s of real time with no result counts as a hang and
    // is reported as a failure instead of blocking the test.
    auto f = asio::co_spawn(io_, forward::PortForwardHandle::stop(handle_, timeout, clock_), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the forward did not stop";
      return core::fail(core::Error::make(core::ErrorKind::Unexpected, "hung"));
    }
    return f.get();
  }
  PortForwardReport report(std::optional<core::TimeSpan> timeout = std::nullopt) {
    auto r = stop(timeout);
    EXPECT_TRUE(r) << r.error().message();
    // On a failed stop an empty report is returned, so the checks that follow fail rather than
    // crash.
    return r ? *r : PortForwardReport{};
  }

  std::unique_ptr<tcp::socket> client() {
    auto s = std::make_unique<tcp::socket>(client_io_);
    s->connect(handle_->local_address());
    return s;
  }
  // For a loopback listener the forward accepts its own address and port as the Host value.
  std::string host() const { return "127.0.0.1:" + std::to_string(handle_->local_address().port()); }
  std::string get(std::string target, std::string extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }
  static void send(tcp::socket& s, const std::string& text) { asio::write(s, asio::buffer(text)); }
  static std::optional<Message> answer(tcp::socket& s, std::string& buffer, bool to_end = false) {
    auto m = read_head(s, buffer);
    if (m && !read_body(s, buffer, *m, to_end)) return std::nullopt;
    return m;
  }
  // True when the forward closed the connection (the next read ends).
  static bool closed(tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    // A reset also counts: a connection the forward closes with request bytes it never read, as
    // after a refusal, can end in a reset rather than EOF.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // One connection task alone, on a socket whose other end is `local`; its outcome later.
  std::future<forward::ConnectionOutcome> connection(std::unique_ptr<tcp::socket>& local, std::uint16_t guest_port,
                                                     std::chrono::milliseconds response_timeout = 5s) {
    // A throwaway acceptor pairs a client socket with an accepted one; the accepted end goes to
    // serve_forward_connection with no token cache, a fresh HTTP client and the virtual clock, and
    // runs on a strand of io_.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    local = std::make_unique<tcp::socket>(client_io_);
    local->connect(acceptor.local_endpoint());
    tcp::socket accepted(io_);
    acceptor.accept(accepted);
    forward::ForwardSettings settings;
    settings.endpoint = "http://127.0.0.1:1";
    settings.guest_port = guest_port;
    settings.response_timeout = response_timeout;
    auto client = *edges::http::Client::make();
    auto task = forward::serve_forward_connection(std::move(accepted), settings, nullptr, client, clock_);
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
  }
  std::string host_of(tcp::socket& local) const {
    // The pair's Host value uses the acceptor's port, which is the client's remote end.
    return "127.0.0.1:" + std::to_string(local.remote_endpoint().port());
  }

  // Lets the forward reach its next wait, then moves virtual time on.
  void advance(std::chrono::nanoseconds d) {
    // The real 100 ms sleep lets io_'s thread arm its timer first; moving virtual time before that
    // would leave the timer to wait its full span afterwards.
    std::this_thread::sleep_for(100ms);
    clock_->advance(d);
  }
  // Gives closing connections time to finish, so their ends appear in the next report.
  static void settle() { std::this_thread::sleep_for(100ms); }

  asio::io_context io_;
  asio::io_context client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::shared_ptr<forward::PortForwardHandle> handle_;
  std::shared_ptr<test_support::VirtualClock> clock_ =
      std::make_shared<test_support::VirtualClock>(test_support::VirtualClock::Mode::Advance);
};

// One request: the target passes unchanged with its %20, the guest's header comes back and Host is
// rewritten to the guest's address; afterwards one connection is served, nothing is refused or
// ended, and the stop reason is "stopped".
TEST_F(Forward, ARequestIsRelayedWithItsPathAndQueryAndTheGuestsAnswer) {
  FakeGuest guest(echo_target);
  start(guest.port());
  auto c = client();
  std::string buffer;
  send(*c, get("/a/b?c=d&e=%20"));
  auto r = answer(*c, buffer);
  ASSERT_TRUE(r);
  // The guest's reason "X" comes back as "OK".
  EXPECT_EQ(r->start, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "saw GET /a/b?c=d&e=%20 HTTP/1.1");
  EXPECT_EQ(r->headers.get("x-guest"), "yes");
  ASSERT_EQ(guest.seen().size(), 1u);
  EXPECT_EQ(guest.seen()[0].headers.get("host"), "127.0.0.1:" + std::to_string(guest.port()));
  c.reset();
  settle();
  auto rep = report();
  EXPECT_EQ(rep.served, 1u);
  EXPECT_EQ(rep.refused, 0u);
  EXPECT_TRUE(rep.ended.empty());
  EXPECT_EQ(rep.stopped.text(), "stopped");
}

// The client sends its own proxy headers, an Authorization, a header named by Connection, TE and a
// chunked body with a trailer; only Authorization passes as sent.
TEST_F(Forward, HeadersReachTheGuestWithoutLocalFramingHostOrProxyHeaders) {
  FakeGuest guest(echo_target);
  auto source = std::make_shared<TokenSource>();
  auto cache = std::make_shared<app::ProxyTokenCache>(source, std::make_shared<test_support::VirtualClock>(), 9000);
  start(guest.port(), {}, cache);
  auto c = client();
  std::string buffer;
  send(*c, "POST /p HTTP/1.1\r\nHost: localhost:" + std::to_string(handle_->local_address().port()) +
               "\r\nX-AWS-Proxy-Auth: chosen\r\nx-aws-proxy-port: 22\r\nAuthorization: Bearer mine\r\n"
               "Connection: X-Custom\r\nX-Custom: drop\r\nTE: trailers\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n");
  auto r = answer(*c, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, "HTTP/1.1 200 OK");
  ASSERT_EQ(guest.seen().size(), 1u);
  const auto all_seen = guest.seen();
  const auto& seen = all_seen[0];
  EXPECT_EQ(seen.body, "hello");
  // Sorted, the guest's headers show the body re-framed with Content-Length 5 and no trailer, Host
  // rewritten, and the client's proxy headers replaced by the minted token and by a port header
  // that carries the guest's port instead of the minted "1" or the client's "22".
  std::vector<Headers::Field> expected = {
      {"Authorization", "Bearer mine"},
      {"Content-Length", "5"},
      {"Host", "127.0.0.1:" + std::to_string(guest.port())},
      {"X-aws-proxy-auth", "minted-token"},
      {"X-aws-proxy-port", std::to_string(guest.port())},
  };
  auto fields = seen.headers.fields();
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, expected);
  // One token for the session's port and the guest port, reused by the next request.
  send(*c, get("/again"));
  ASSERT_TRUE(answer(*c, buffer));
  // The one mint covered the guest port and the session port 9000 given to the cache, lower first;
  // the second request reused it, so asked holds one list and one mint is reported.
  std::vector<std::uint16_t> ports = {std::min<std::uint16_t>(guest.port(), 9000), std::max<std::uint16_t>(guest.port(), 9000)};
  EXPECT_EQ(source->asked, (std::vector<std::vector<std::uint16_t>>{ports}));
  c.reset();
  settle();
  EXPECT_EQ(report().proxy_token_mints, 1u);
}

// A refusal follows one relayed request on the same connection, and only the first request reaches
// the guest.
TEST_F(Forward, AWrongHostIsRefusedUnreadAndThenTheConnectionCloses) {
  FakeGuest guest(echo_target);
  start(guest.port());
  auto c = client();
  std::string buffer;
  auto peer = c->local_endpoint();
  send(*c, get("/one"));
  ASSERT_TRUE(answer(*c, buffer));
  // The wrong Host is answered with 403 before the three announced body bytes are sent, and the
  // connection closes instead of reading them.
  send(*c, "POST /two HTTP/1.1\r\nHost: example.com\r\nContent-Length: 3\r\n\r\n");
  auto r = answer(*c, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(r->headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, forward::kHostRefusal);
  EXPECT_TRUE(closed(*c));
  settle();
  auto rep = report();
  EXPECT_EQ(guest.seen().size(), 1u);
  EXPECT_EQ(rep.refused, 1u);
  // The ended entry records the refusal text, the client's own address as peer, and code 403.
  EXPECT_EQ(rep.ended, (std::vector<ConnectionEnd>{
                           ConnectionEnd{std::string(forward::kHostRefusal), peer, 403, edges::serve::kEndRefused}}));
}

TEST_F(Forward, ProxyRefusalsAreExplainedLocallyAndOtherStatusesRelayedUnchanged) {
  FakeGuest guest([](const Message& m, tcp::socket& s, std::string&) {
    // For a start line "GET /401 HTTP/1.1" the target runs from index 4 to the next space, and the
    // status is the target without its slash.
    auto target = m.start.substr(4, m.start.find(' ', 4) - 4);
    int status = std::stoi(target.substr(1));
    std::vector<std::pair<std::string, std::string>> headers;
    if (status == 302) headers.emplace_back("Location", "/elsewhere");
    asio::write(s, asio::buffer(response_text(status, headers, "guest body " + target)));
    return true;
  });
  start(guest.port());
  struct Row {
    int status;
    std::optional<std::string> text;  // the local answer's, for a refusal
  };
  // 401, 403 and 502 are replaced by local plain-text explanations naming the guest port, while
  // 404, 302 and 500 pass with the guest's body, the 302 keeping its Location.
  const std::vector<Row> rows = {
      {401, forward::proxy_refusal_text(401, guest.port())},
      {403, forward::proxy_refusal_text(403, guest.port())},
      {502, forward::proxy_refusal_text(502, guest.port())},
      {404, std::nullopt},
      {302, std::nullopt},
      {500, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    auto c = client();
    std::string buffer;
    send(*c, get("/" + std::to_string(row.status)));
    auto r = answer(*c, buffer);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->start.starts_with("HTTP/1.1 " + std::to_string(row.status) + " "));
    if (row.text) {
      EXPECT_EQ(r->body, *row.text);
      EXPECT_EQ(r->headers.get("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r->body, "guest body /" + std::to_string(row.status));
    }
    if (row.status == 302) {
      EXPECT_EQ(r->headers.get("location"), "/elsewhere");
    }
  }
  settle();
  auto rep = report();
  // The three refusals give three ended entries in request order, with the 403 second.
  EXPECT_EQ(rep.refused, 3u);
  ASSERT_EQ(rep.ended.size(), 3u);
  EXPECT_EQ(rep.ended[1].code, 403);
  EXPECT_EQ(rep.ended[1].detail, *rows[1].text);
  // Six requests reached the guest, so the refused statuses were sent on too and the redirect
  // added none.
  EXPECT_EQ(guest.seen().size(), rows.size());  // the 302 was not followed
}

TEST_F(Forward, AGuestsInterimAnswerIsSkippedAndALocalContinueSentWhenAsked) {
  FakeGuest guest([](const Message& m, tcp::socket& s, std::string&) {
    asio::write(s, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n" + response_text(200, {}, "got " + m.body)));
    return true;
  });
  start(guest.port());
  auto c = client();
  std::string buffer;
  // The client holds its body until a 100 Continue arrives; the forward sends one itself, and the
  // guest's own 100 is not passed on, since the next answer read is the 200.
  send(*c, "POST / HTTP/1.1\r\nHost: " + host() + "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto go_on = read_head(*c, buffer);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->start, "HTTP/1.1 100 Continue");
  send(*c, "body");
  auto r = answer(*c, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "got body");
}

TEST_F(Forward, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  FakeGuest guest(echo_target);
  start(guest.port());
  auto c = client();
  std::string buffer;
  // All three requests go in one write; the answers come back in order on the one connection,
  // which counts as one served.
  send(*c, get("/1") + get("/2") + get("/3"));
  for (int i = 1; i <= 3; ++i) {
    auto r = answer(*c, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "saw GET /" + std::to_string(i) + " HTTP/1.1");
  }
  c.reset();
  settle();
  auto rep = report();
  EXPECT_EQ(rep.served, 1u);
  EXPECT_TRUE(rep.ended.empty());
}

// A body of `n` bytes that tells one request from another.
std::string body_of(std::size_t n, int seed) {
  // Byte i is 'a' + (i*7 + seed) mod 26, so seed 1 starts "bip" and the bodies of different
  // requests differ at the same offsets.
  std::string out(n, 'a');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26);
  return out;
}

// One keep-alive connection carries many requests one after another, then requests with
// bodies of every size pipelined (bodies that end inside a read, on a buffer's edge, and span
// many buffers), each echoed by the guest: every answer carries its own request's body, and
// one guest connection carries them all.
TEST_F(Forward, AKeepAliveConnectionCarriesManyRequestsAndPipelinedBodiesOfEverySize) {
  FakeGuest guest([](const Message& m, tcp::socket& s, std::string&) {
    asio::write(s, asio::buffer(response_text(200, {{"X-Request", m.start}}, m.body)));
    return true;
  });
  start(guest.port());
  auto c = client();
  std::string buffer;
  // 300 requests in turn, each answered before the next is sent, each answer naming its own
  // request line in X-Request.
  for (int i = 0; i < 300; ++i) {
    send(*c, get("/" + std::to_string(i)));
    auto r = answer(*c, buffer);
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->headers.get("x-request"), "GET /" + std::to_string(i) + " HTTP/1.1");
  }
  // Sizes on both sides of 65536, a 1 MiB body, and empty and small bodies right after large ones.
  const std::vector<std::size_t> sizes = {0, 1, 17, 4096, 65535, 65536, 65537, 200000, 5, 1 << 20, 3, 0, 70000};
  std::string requests;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    requests += "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host() +
                "\r\nContent-Length: " + std::to_string(sizes[i]) + "\r\n\r\n" + body_of(sizes[i], static_cast<int>(i));
  }
  // Sent whole while the answers are read: neither side waits for the other.
  boost::system::error_code sent;
  std::thread writer([&] { asio::write(*c, asio::buffer(requests), sent); });
  std::vector<std::optional<Message>> answers;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    answers.push_back(answer(*c, buffer));
    // Stops at the first missing answer, so the size check below reports it.
    if (!answers.back()) break;
  }
  writer.join();
  EXPECT_FALSE(sent) << sent.message();
  ASSERT_EQ(answers.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->headers.get("x-request"), "POST /" + std::to_string(i) + " HTTP/1.1");
    EXPECT_EQ(answers[i]->body.size(), sizes[i]);
    EXPECT_TRUE(answers[i]->body == body_of(sizes[i], static_cast<int>(i)));
  }
  c.reset();
  settle();
  auto rep = report();
  EXPECT_EQ(rep.served, 1u);
  EXPECT_TRUE(rep.ended.empty());
  // One guest connection carried all 313 requests.
  EXPECT_EQ(guest.connections(), 1);
}

// More keep-alive clients than a default pool keeps, busy together: the guest connections
// opened for the first round serve every later one.
TEST_F(Forward, BusyKeepAliveClientsKeepTheirGuestConnections) {
  constexpr int kClients = 12;
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  // Each round's answers wait until every client's request of the round has arrived, so that
  // every client holds a guest connection at once.
  FakeGuest guest([&](const Message& m, tcp::socket& s, std::string&) {
    {
      std::unique_lock lock(mutex);
      // With 12 clients, requests 0 to 11 of round 0 all get round_end 12 and wait until 12 have
      // arrived, and round 1's get 24; the 10 s cap keeps a lost request from hanging the guest.
      const int round_end = (arrived / kClients + 1) * kClients;
      ++arrived;
      all_in.notify_all();
      all_in.wait_for(lock, 10s, [&] { return arrived >= round_end; });
    }
    asio::write(s, asio::buffer(response_text(200, {}, "saw " + m.start)));
    return true;
  });
  start(guest.port());
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(client());
  for (int round = 0; round < 3; ++round) {
    for (auto& c : clients) send(*c, get("/" + std::to_string(round)));
    for (auto& c : clients) {
      std::string buffer;
      auto r = answer(*c, buffer);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "saw GET /" + std::to_string(round) + " HTTP/1.1");
    }
  }
  clients.clear();
  settle();
  auto rep = report();
  // Each local client counts as one served connection.
  EXPECT_EQ(rep.served, static_cast<std::uint32_t>(kClients));
  EXPECT_TRUE(rep.ended.empty());
  // Twelve guest connections for 36 requests: those opened in the first round were kept and
  // reused.
  EXPECT_EQ(guest.connections(), kClients);
}

// Relayed bodies of every framing, each much larger than a piece, arrive whole on one
// keep-alive connection; a close-delimited one reaches an HTTP/1.1 client chunked.
TEST_F(Forward, RelayedBodiesOfEveryFramingSpanningManyPiecesArriveWhole) {
  // A 1 MiB sized body, 200 chunks of 5000 bytes, and 300000 bytes delimited by close.
  const std::string sized = body_of(1 << 20, 1);
  const std::string chunk = body_of(5000, 2);
  const std::string until_close = body_of(300000, 3);
  FakeGuest guest([&](const Message& m, tcp::socket& s, std::string&) {
    if (m.start.starts_with("GET /sized ")) {
      asio::write(s, asio::buffer(response_text(200, {}, sized)));
      return true;
    }
    if (m.start.starts_with("GET /chunked ")) {
      std::string chunks;
      // "1388" is the hex size of each 5000-byte chunk.
      for (int i = 0; i < 200; ++i) chunks += "1388\r\n" + chunk + "\r\n";
      // Written in three parts, the last ending with the terminal chunk.
      asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"s));
      asio::write(s, asio::buffer(chunks.substr(0, chunks.size() / 2)));
      asio::write(s, asio::buffer(chunks.substr(chunks.size() / 2) + "0\r\n\r\n"));
      return true;
    }
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + until_close));
    // Returning false closes the guest connection, and that close is what ends this body.
    return false;
  });
  start(guest.port());
  auto c = client();
  std::string buffer;
  send(*c, get("/sized"));
  auto a = answer(*c, buffer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headers.get("content-length"), std::to_string(sized.size()));
  EXPECT_TRUE(a->body == sized);
  send(*c, get("/chunked"));
  auto b = answer(*c, buffer);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->headers.get("transfer-encoding"), "chunked");
  std::string chunks;
  for (int i = 0; i < 200; ++i) chunks += chunk;
  EXPECT_TRUE(b->body == chunks);
  send(*c, get("/close"));
  auto d = answer(*c, buffer);
  ASSERT_TRUE(d);
  // The close-delimited body reaches the client chunked, its end marked by the last chunk.
  EXPECT_EQ(d->headers.get("transfer-encoding"), "chunked");
  EXPECT_TRUE(d->body == until_close);
  c.reset();
  settle();
  auto rep = report();
  EXPECT_TRUE(rep.ended.empty());
}

// A head is passed on when it arrives, whether or not its body follows at once: a body the
// guest holds back until the client has the head (and, chunked, its first piece) cannot keep
// the head waiting.
TEST_F(Forward, AHeadGoesOnWithoutWaitingForItsBody) {
  struct Row {
    std::string target;
    std::string first;  // what the guest sends before it waits
    std::string rest;
    std::string seen_first;  // what the client reads before it lets the guest go on
    std::string body;
  };
  // For the sized row the guest sends only the head before waiting; for the chunked row it sends
  // the head and the first chunk.
  const std::vector<Row> rows = {
      {"/sized", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "body", "", "body"},
      {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n",
       "3\r\nabc\r\n", "abcde"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    std::promise<void> head_seen;
    auto seen = head_seen.get_future().share();
    std::atomic<bool> waited_for_client{false};
    FakeGuest guest([&](const Message&, tcp::socket& s, std::string&) {
      asio::write(s, asio::buffer(row.first));
      // The guest waits up to 10 s for the client's signal; waited_for_client is true only if it
      // came in time, which shows the forward passed on what it had without waiting for the rest.
      waited_for_client = seen.wait_for(10s) == std::future_status::ready;
      asio::write(s, asio::buffer(row.rest));
      return true;
    });
    start(guest.port());
    auto c = client();
    std::string buffer;
    send(*c, get(row.target));
    auto head = read_head(*c, buffer);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->start, "HTTP/1.1 200 OK");
    std::string first;
    read_exactly(*c, buffer, row.seen_first.size(), first);
    EXPECT_EQ(first, row.seen_first);
    head_seen.set_value();
    if (row.seen_first.empty()) {
      ASSERT_TRUE(read_body(*c, buffer, *head, false));
      EXPECT_EQ(head->body, row.body);
    } else {
      // The rest of the chunked body, framed by the forward.
      std::string rest;
      // The 12 bytes are the second chunk "2\r\nde\r\n" and the terminal "0\r\n\r\n".
      read_exactly(*c, buffer, 12, rest);
      EXPECT_EQ(rest, "2\r\nde\r\n0\r\n\r\n");
    }
    EXPECT_TRUE(waited_for_client);
    c.reset();
    settle();
    auto rep = report();
    EXPECT_TRUE(rep.ended.empty());
    // Each row builds its own guest and forward; dropping the handle lets the next start replace
    // it.
    handle_.reset();
  }
}

// A body that breaks right behind its head still has its head passed on before the local
// connection is cut.
TEST_F(Forward, ABodyBrokenRightBehindItsHeadCutsTheConnectionAfterTheHead) {
  FakeGuest guest([](const Message&, tcp::socket& s, std::string&) {
    // "zz" is not a hex size, so the body fails right after its head.
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n"s));
    return false;
  });
  start(guest.port());
  auto c = client();
  auto peer = c->local_endpoint();
  std::string buffer;
  send(*c, get("/broken"));
  auto head = read_head(*c, buffer);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->start, "HTTP/1.1 200 OK");
  EXPECT_EQ(head->headers.get("transfer-encoding"), "chunked");
  std::string rest;
  boost::system::error_code ec;
  asio::read(*c, asio::dynamic_buffer(rest), ec);
  // Neither the buffered nor the later bytes hold any of the body.
  EXPECT_EQ(buffer + rest, "");  // nothing of the body, then the end
  settle();
  auto rep = report();
  ASSERT_EQ(rep.ended.size(), 1u);
  EXPECT_EQ(rep.ended[0].peer, peer);
  // The detail nests the local connection's failure, the relayed body's and the guest read's,
  // before the underlying cause.
  EXPECT_TRUE(rep.ended[0].detail.starts_with(
      "the local HTTP connection failed: the relayed response body failed: reading the guest's response body failed: "))
      << rep.ended[0].detail;
}

// 413 and 408 are answered locally and count neither as refusals nor as ended connections.
TEST_F(Forward, BodyLimitsAnswerLocallyWithoutAnEvent) {
  FakeGuest guest(echo_target);
  start(guest.port());
  const auto cap = forward::kBodyCap;
  {
    // Announced over the cap: answered before any body byte is sent.
    auto c = client();
    std::string buffer;
    // cap + 1 is announced, and no body byte is sent before the answer.
    send(*c, "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n");
    auto r = answer(*c, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(r->body, forward::kBodyTooLarge);
  }
  {
    // Chunked past the cap: found while reading.
    auto c = client();
    std::string buffer;
    send(*c, "POST / HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1024 * 1024, 'x');
    boost::system::error_code ec;
    // 17 chunks of 1 MiB each ("100000" in hex) go past the 16 MiB cap; writing stops at the first
    // error, since the forward may stop reading once it has answered.
    for (int i = 0; i < 17 && !ec; ++i) {
      auto framed = "100000\r\n" + chunk + "\r\n";
      asio::write(*c, asio::buffer(framed), ec);
    }
    auto r = answer(*c, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, "HTTP/1.1 413 Payload Too Large");
  }
  {
    // Exactly the cap: forwarded intact.
    auto c = client();
    std::string buffer;
    std::string body(cap, '\0');
    // The pattern i*7 + (i >> 12) changes with position, so a byte lost or moved would show in the
    // comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 12));
    send(*c, "PUT /big HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + std::to_string(cap) + "\r\n\r\n" + body);
    auto r = answer(*c, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, "HTTP/1.1 200 OK");
    ASSERT_EQ(guest.seen().size(), 1u);
    EXPECT_TRUE(guest.seen()[0].body == body);
  }
  {
    // A stalled body: 408 five seconds after reading began, not before.
    auto c = client();
    std::string buffer;
    // 3 of 10 announced bytes, then nothing.
    send(*c, "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10\r\n\r\nabc");
    advance(4900ms);
    c->non_blocking(true);
    char byte;
    boost::system::error_code ec;
    // At 4.9 s of virtual time nothing is readable yet; would_block proves no 408 came early.
    c->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block);
    c->non_blocking(false);
    // The last 100 ms reaches 5 s, and the 408 follows.
    advance(100ms);
    auto r = answer(*c, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(r->body, forward::kBodyTimedOut);
  }
  settle();
  auto rep = report();
  EXPECT_EQ(rep.refused, 0u);
  EXPECT_TRUE(rep.ended.empty());
}

TEST_F(Forward, TransferCodingsAreJudgedTogetherWhereverTheHeadIsCut) {
  FakeGuest guest(echo_target);
  start(guest.port());
  const std::string coding = "Transfer-Encoding: chunked\r\n";
  const std::string top = "POST /f HTTP/1.1\r\nHost: " + host() + "\r\n";
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  // The head in two writes, cut at each byte of its transfer-encoding lines, so that the
  // parser meets them whole, split in the name or in the value, and before or after the
  // lines it has taken.
  auto exchange = [&](const std::string& head, std::size_t cut) {
    auto c = client();
    auto text = head + body;
    // The 10 ms pause lets the two writes arrive separately, so the forward parses the head in two
    // pieces.
    send(*c, text.substr(0, cut));
    std::this_thread::sleep_for(10ms);
    send(*c, text.substr(cut));
    std::string buffer;
    return answer(*c, buffer);
  };
  const auto alone = top + coding + "\r\n";
  // Cuts run from the end of the request line and Host through the blank line, which is
  // coding.size() + 3 exchanges, the count checked below.
  for (auto cut = top.size(); cut <= alone.size(); ++cut) {
    auto r = exchange(alone, cut);
    ASSERT_TRUE(r) << cut;
    EXPECT_EQ(r->start, "HTTP/1.1 200 OK") << cut;
  }
  const auto seen = guest.seen();
  EXPECT_EQ(seen.size(), coding.size() + 3);
  // Each relayed body decodes to "abc".
  for (const auto& m : seen) EXPECT_EQ(m.body, "abc");
  // The same coding on two lines with a header between them is refused with 400 at every cut, and
  // none of these requests reaches the guest.
  const auto twice = top + coding + "X-Between: 1\r\n" + coding + "\r\n";
  for (auto cut = top.size(); cut <= twice.size(); ++cut) {
    auto r = exchange(twice, cut);
    ASSERT_TRUE(r) << cut;
    EXPECT_EQ(r->start, "HTTP/1.1 400 Bad Request") << cut;
    EXPECT_EQ(r->body, forward::kBodyMalformed) << cut;
  }
  EXPECT_EQ(guest.seen().size(), seen.size());
  settle();
  auto rep = report();
  EXPECT_EQ(rep.refused, 0u);
  EXPECT_TRUE(rep.ended.empty());
}

// Three clients: one never sends, one sends a request and gets its answer, one gets an answer and
// then sends part of a head; after 5 s of virtual time all three are closed, but only the silent
// and the half-sent ones are recorded as failed, since an answered connection with nothing pending
// ends quietly.
TEST_F(Forward, HeadTimeoutsEndQuietlyOnlyAfterAnAnswerWithNothingPending) {
  FakeGuest guest(echo_target);
  start(guest.port());
  auto silent = client();
  auto silent_peer = silent->local_endpoint();
  auto quiet = client();
  std::string quiet_buffer;
  send(*quiet, get("/"));
  ASSERT_TRUE(answer(*quiet, quiet_buffer));
  auto half = client();
  auto half_peer = half->local_endpoint();
  std::string half_buffer;
  send(*half, get("/"));
  ASSERT_TRUE(answer(*half, half_buffer));
  send(*half, "GET /next HTTP/1.1\r\nHo");
  advance(5s);
  EXPECT_TRUE(closed(*silent));
  EXPECT_TRUE(closed(*quiet));
  EXPECT_TRUE(closed(*half));
  settle();
  auto rep = report();
  EXPECT_EQ(rep.served, 3u);
  auto failed = [](tcp::endpoint peer) {
    return ConnectionEnd{"the local HTTP connection failed: no complete request head arrived within 5 s", peer,
                         std::nullopt, edges::serve::kEndFailed};
  };
  auto ended = rep.ended;
  // Sorted by peer port, since the two connections may end in either order.
  std::sort(ended.begin(), ended.end(), [](auto& a, auto& b) { return a.peer.port() < b.peer.port(); });
  auto expected = std::vector<ConnectionEnd>{failed(silent_peer), failed(half_peer)};
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.peer.port() < b.peer.port(); });
  EXPECT_EQ(ended, expected);
}

TEST_F(Forward, AHeadLargerThanTheBufferIsRefused) {
  FakeGuest guest(echo_target);
  start(guest.port());
  auto c = client();
  std::string buffer;
  // A 70000-byte header value makes the head too large for the 65536-byte buffer.
  send(*c, get("/", "X-Big: " + std::string(70000, 'a') + "\r\n"));
  auto r = answer(*c, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, "HTTP/1.1 431 Request Header Fields Too Large");
  settle();
  auto rep = report();
  ASSERT_EQ(rep.ended.size(), 1u);
  EXPECT_EQ(rep.ended[0].detail, "the local HTTP connection failed: the request head does not fit in 65536 bytes");
  // The guest sees nothing of the oversized request.
  EXPECT_TRUE(guest.seen().empty());
}

TEST_F(Forward, AResponseTimeoutCutsAStalledHeadOrBodyWithoutARelayedEvent) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // /head gets no answer at all; any other target gets a head and 5 of its 10 announced bytes;
  // both then wait for release.
  FakeGuest guest([released](const Message& m, tcp::socket& s, std::string&) {
    if (m.start.starts_with("GET /head")) {
      released.wait();
      return false;
    }
    // Half the announced body, then nothing.
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf-"s));
    released.wait();
    return false;
  });
  forward::ForwardHooks hooks;
  // 300 ms instead of the default.
  hooks.response_timeout = 300ms;
  start(guest.port(), std::move(hooks));
  auto body = client();
  auto body_peer = body->local_endpoint();
  std::string buffer;
  send(*body, get("/body"));
  auto head = read_head(*body, buffer);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.get("content-length"), "10");
  std::string rest;
  boost::system::error_code ec;
  asio::read(*body, asio::dynamic_buffer(rest), ec);
  // The client receives the head and "half-", then the close.
  EXPECT_EQ(buffer + rest, "half-");  // cut short, then closed

  auto stalled = client();
  auto stalled_peer = stalled->local_endpoint();
  send(*stalled, get("/head"));
  EXPECT_TRUE(closed(*stalled));  // closed unanswered
  // Releasing lets the guest's serving threads return, so its destructor can join them.
  release.set_value();
  settle();
  auto rep = report();
  auto by_peer = [&](tcp::endpoint p) {
    for (auto& e : rep.ended)
      if (e.peer == p) return e.detail;
    return std::string("(none)");
  };
  // The stalled body ends as a body timeout and the stalled head as a handler failure, one ended
  // entry each.
  EXPECT_EQ(rep.ended.size(), 2u);
  EXPECT_EQ(by_peer(body_peer),
            "the local HTTP connection failed: the relayed response body failed: reading the guest's response body "
            "timed out");
  EXPECT_EQ(by_peer(stalled_peer), "the local HTTP connection failed: the request handler failed");
}

TEST_F(Forward, AnUpgradeIsSplicedWithBothSidesEarlyBytesFirstAndHalfCloses) {
  std::promise<std::string> guest_got;
  // The guest checks that Connection and Upgrade reach it as "upgrade" and "websocket".
  FakeGuest guest([&guest_got](const Message& m, tcp::socket& s, std::string& buffer) {
    EXPECT_EQ(m.headers.get("connection"), "upgrade");
    EXPECT_EQ(m.headers.get("upgrade"), "websocket");
    // The 101 and the guest's first bytes in one write.
    asio::write(s, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                                "from-guest"s));
    // What the client sent behind its request, then the rest until it half-closes.
    boost::system::error_code ec;
    // The guest reads to EOF: the client's early bytes, passed on after the head, then "+more",
    // ending when the client's half-close arrives.
    asio::read(s, asio::dynamic_buffer(buffer), ec);
    guest_got.set_value(buffer);
    // The guest's own end came first from the client; it answers and closes.
    asio::write(s, asio::buffer("bye"s), ec);
    return false;
  });
  start(guest.port());
  auto c = client();
  auto peer = c->local_endpoint();
  std::string buffer;
  // "early-frame" follows the head in the same write.
  send(*c, get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: x\r\n") + "early-frame");
  auto r = read_head(*c, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, "HTTP/1.1 101 Switching Protocols");
  // The guest's "Upgrade" comes back to the client as "upgrade".
  EXPECT_EQ(r->headers.get("connection"), "upgrade");
  EXPECT_EQ(r->headers.get("upgrade"), "websocket");
  // The guest's first bytes, written together with its 101, follow the head.
  read_exactly(*c, buffer, 10, r->body);
  EXPECT_EQ(r->body, "from-guest");
  send(*c, "+more");
  // The half-close crosses the splice as EOF on the guest's side; the guest's "bye" and its close
  // come back the other way.
  c->shutdown(tcp::socket::shutdown_send);
  auto got = guest_got.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "early-frame+more");
  std::string tail;
  boost::system::error_code ec;
  asio::read(*c, asio::dynamic_buffer(tail), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(tail, "bye");
  settle();
  auto rep = report();
  // One upgrade is counted and no ended entry is left.
  EXPECT_EQ(rep.upgrades, 1u);
  EXPECT_TRUE(rep.ended.empty()) << rep.ended[0].detail << " " << peer;
}

// A single connection task, with no listener, reports its events directly in its outcome.
TEST_F(Forward, OneConnectionsEventsArriveInOrderAndOnlyForBodiesPassedOnWhole) {
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeGuest guest([released](const Message& m, tcp::socket& s, std::string&) {
    if (m.start.starts_with("GET /stall")) {
      asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf-"s));
      released.wait();
      return false;
    }
    if (m.start.starts_with("GET /chunked")) {
      asio::write(s, asio::buffer("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"s));
      return true;
    }
    asio::write(s, asio::buffer(response_text(m.start.starts_with("HEAD") ? 204 : 200, {}, "ok")));
    return true;
  });
  {
    // Relayed (sized, chunked, bodiless), then refused: in that order, and the refusal closes.
    std::unique_ptr<tcp::socket> local;
    auto outcome = connection(local, guest.port());
    const auto h = host_of(*local);
    std::string buffer;
    send(*local, "GET / HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
    auto first = answer(*local, buffer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "ok");
    send(*local, "GET /chunked HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
    auto second = answer(*local, buffer);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "abc");
    EXPECT_EQ(second->headers.get("transfer-encoding"), "chunked");
    send(*local, "HEAD / HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
    // After HEAD only the head is read.
    ASSERT_TRUE(read_head(*local, buffer));
    send(*local, "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
    ASSERT_TRUE(answer(*local, buffer));
    EXPECT_TRUE(closed(*local));
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    auto o = outcome.get();
    // No failure: a refusal ends the connection without one.
    EXPECT_FALSE(o.failure);
    // Events in request order: 200 sized, 201 chunked, 204 bodiless, then the refusal with
    // kHostRefusal; none is an upgrade.
    EXPECT_EQ(o.events, (std::vector<forward::ExchangeEvent>{forward::Relayed{200, false}, forward::Relayed{201, false},
                                                             forward::Relayed{204, false},
                                                             forward::Refused{403, std::string(forward::kHostRefusal)}}));
  }
  {
    // A body cut by the response timeout sends no Relayed.
    std::unique_ptr<tcp::socket> local;
    // A 200 ms response timeout for this connection.
    auto outcome = connection(local, guest.port(), 200ms);
    std::string buffer;
    send(*local, "GET /stall HTTP/1.1\r\nHost: " + host_of(*local) + "\r\n\r\n");
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    auto o = outcome.get();
    // The head went out but the body was cut, so there is no Relayed event, and the outcome's
    // failure is Unexpected.
    EXPECT_TRUE(o.events.empty());
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind(), core::ErrorKind::Unexpected);
    // Released so the guest's serving thread can return.
    release.set_value();
  }
}

TEST_F(Forward, AStopThatCutsARelayedBodyInFlightEndsTheConnection) {
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeGuest guest([released](const Message&, tcp::socket& s, std::string&) {
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf-"s));
    released.wait();
    return false;
  });
  start(guest.port());
  auto c = client();
  auto peer = c->local_endpoint();
  std::string buffer;
  send(*c, get("/stall"));
  ASSERT_TRUE(read_head(*c, buffer));
  settle();
  // A zero timeout makes the stop cut the connection that is still relaying its body.
  auto rep = report(core::TimeSpan{0, 0});
  release.set_value();
  // The cut connection is recorded as failed, with no code.
  EXPECT_EQ(rep.ended, (std::vector<ConnectionEnd>{ConnectionEnd{"the connection was cut when its loop stopped", peer,
                                                                  std::nullopt, edges::serve::kEndFailed}}));
  std::string rest;
  boost::system::error_code ec;
  asio::read(*c, asio::dynamic_buffer(rest), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // The client got the head and "half-", then EOF or a reset.
  EXPECT_EQ(buffer + rest, "half-");
}

TEST_F(Forward, AClientThatCannotBeBuiltClosesTheListenerAndIsTheOutcome) {
  forward::ForwardHooks hooks;
  // A factory that always fails, so the forward never has an HTTP client.
  hooks.client_factory = []() -> core::Result<std::shared_ptr<edges::http::Client>> {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected, "no trust store"));
  };
  // Guest port 1: nothing is ever relayed here.
  start(1, std::move(hooks));
  // The stop returns the build error, with a prefix, as the forward's outcome.
  auto r = stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::Unexpected);
  EXPECT_EQ(r.error().message(), "could not build the forwarder's HTTP client: no trust store");
  EXPECT_FALSE(handle_->running());
  tcp::socket s(client_io_);
  boost::system::error_code ec;
  // The listener is closed, so a connect is refused.
  s.connect(handle_->local_address(), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(Forward, LimitAndMintsAreReported) {
  auto source = std::make_shared<TokenSource>();
  auto cache = std::make_shared<app::ProxyTokenCache>(source, std::make_shared<test_support::VirtualClock>(), 9000);
  // One mint made through the cache before the forward starts.
  auto minted = asio::co_spawn(io_, app::mint_proxy_token(cache, 9000), asio::use_future).get();
  ASSERT_TRUE(minted);
  forward::ForwardHooks hooks;
  forward::PortForwardOptions options;
  // max_connections 0 stops the forward at once, with reason "limit".
  options.max_connections = 0;
  options.bind = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto started = forward::start_port_forward(io_.get_executor(), forward::ForwardTarget{"vm", cache}, options);
  ASSERT_TRUE(started);
  handle_ = *started;
  auto rep = report();
  EXPECT_EQ(rep.stopped.text(), "limit");
  EXPECT_EQ(rep.served, 0u);
  // The count includes the mint made before the forward started, so the report reads the cache's
  // mints, not only the forward's own.
  EXPECT_EQ(rep.proxy_token_mints, 1u);
}

TEST_F(Forward, ADualStackListenerTakesAnIpv4ClientsHost) {
  FakeGuest guest(echo_target);
  {
    boost::system::error_code ec;
    tcp::acceptor probe(client_io_);
    // Skips the test where an IPv6 socket cannot be opened or bound to ::.
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 here";
  }
  // Listening on :: with an IPv4 client makes the forward see a mapped local address.
  start(guest.port(), {}, nullptr, "::");
  const auto port = handle_->local_address().port();
  // Each of these Host forms is accepted, as the host rules require for a mapped loopback address.
  for (std::string name : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(name);
    tcp::socket c(client_io_);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string buffer;
    send(c, "GET / HTTP/1.1\r\nHost: " + name + ":" + std::to_string(port) + "\r\n\r\n");
    auto r = answer(c, buffer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, "HTTP/1.1 200 OK");
  }
}

}  // namespace
