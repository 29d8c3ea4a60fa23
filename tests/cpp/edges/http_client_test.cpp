// The HTTP client's parts without a network, and a few exchanges with a canned loopback
// server so the coroutine code also runs under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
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
  EXPECT_TRUE(http::parse_connect_to("").value().empty());
}

TEST(HttpConnectTo, RefusesMalformedEntries) {
  for (const char* bad : {"host=127.0.0.1:1", "host:443", "host:443=127.0.0.1", "host:0=a:1",
                          "host:70000=a:1", "::1:443=a:1", "host:44x=a:1"}) {
    SCOPED_TRACE(bad);
    auto r = http::parse_connect_to(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), tarnwick::core::ErrorKind::InvalidArg);
    EXPECT_TRUE(r.error().message().starts_with("TARNWICK_CONNECT_TO entry \""));
  }
}

// A loopback server that answers every request on a connection with `reply(n)`, n counting
// the requests of the whole server; an empty reply means stay silent.
class CannedServer {
 public:
  explicit CannedServer(std::function<std::string(int)> reply)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply_(std::move(reply)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CannedServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int connections() const { return connections_.load(); }

 private:
  struct Session {
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf buf;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++connections_;
      auto session = std::make_shared<Session>(std::move(s));
      serve(session);
      accept();
    });
  }

  void serve(std::shared_ptr<Session> s) {
    asio::async_read_until(s->socket, s->buf, "\r\n\r\n", [this, s](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      s->buf.consume(n);
      auto out = std::make_shared<std::string>(reply_(requests_++));
      if (out->empty()) {
        sessions_.push_back(s);  // keep it open and silent
        return;
      }
      asio::async_write(s->socket, asio::buffer(*out), [this, s, out](boost::system::error_code ec2, std::size_t) {
        if (!ec2) serve(s);
      });
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<std::string(int)> reply_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  int requests_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;
};

// Each operation of the client runs on a two-thread context of its own.
constexpr int kThreads = 2;

std::string ok_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-A: 1\r\nx-a: 2\r\n\r\n" + body;
}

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
    if (!r2) out.push_back(std::string(http::name(http::failure_of(r2.error()).value())));
    co_return out;
  }, kThreads);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "request timed out after 0.3s");
  EXPECT_EQ(results[1], "response body of 1000000 bytes exceeds 999999 bytes");
  EXPECT_EQ(results[2], "TooLarge");
}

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
  EXPECT_FALSE(http::failed_after_head(tarnwick::core::Error::make(tarnwick::core::ErrorKind::Retryable, "x")));
}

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
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  ASSERT_TRUE(http::sign_control_request(req, creds, "us-east-1", "lambda", {}, when).has_value());
  auto first = std::string(req.headers.get("authorization").value());
  // A retry signs again: one of each header, never two.
  ASSERT_TRUE(http::sign_control_request(req, creds, "us-east-1", "lambda", {}, when).has_value());
  EXPECT_EQ(req.headers.get_all("authorization").size(), 1u);
  EXPECT_EQ(req.headers.get_all("x-amz-security-token").size(), 1u);
  EXPECT_EQ(req.headers.get("authorization").value(), first);
  EXPECT_EQ(req.headers.get("x-amz-date").value(), "20231114T221320Z");
  EXPECT_FALSE(req.headers.contains("x-amz-content-sha256"));

  http::Request bad;
  bad.url = "not a url";
  auto r = http::sign_control_request(bad, creds, "us-east-1", "lambda");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), tarnwick::core::ErrorKind::Unexpected);
  EXPECT_TRUE(r.error().message().starts_with("could not build the signable request: "));
}

TEST(HttpFactories, ControlClientCarriesItsTimeouts) {
  auto client = http::build_control_http_client(60);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->options().connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ((*client)->options().request_timeout, std::chrono::seconds(60));
  EXPECT_FALSE((*client)->options().follow_redirects);
}

}  // namespace
