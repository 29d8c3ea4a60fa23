// The tunnel connection's URL rule, its proxy credential through the session's token cache,
// and the failures that end it before any byte reaches the daemon.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "edges/tunnel/connect.hpp"
#include "support/io_driver.hpp"
#include "support/virtual_clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace tarnwick::edges;

TEST(TunnelUrl, StripsPrefixesAndPicksTheScheme) {
  struct Case {
    const char* endpoint;
    std::uint16_t port;
    bool verified;
    const char* url;
  };
  const Case cases[] = {
      {"https://h/", 8080, false, "wss://h/v1/tcp?port=8080"},
      {"https://h///", 1, false, "wss://h/v1/tcp?port=1"},
      {"https://https://h", 1, false, "wss://h/v1/tcp?port=1"},
      {"http://127.0.0.1:9000", 8080, true, "ws://127.0.0.1:9000/v1/tcp?port=8080&identity=true"},
      {"h", 22, false, "wss://h/v1/tcp?port=22"},
      {"wss://h:444", 22, false, "wss://h:444/v1/tcp?port=22"},
      {"ws://h", 22, false, "ws://h/v1/tcp?port=22"},
      {"HTTP://h", 22, false, "wss://HTTP://h/v1/tcp?port=22"},
      {"https://h/base", 65535, false, "wss://h/base/v1/tcp?port=65535"},
      // Each prefix is stripped in its turn: after "http://" comes "wss://", never "https://" again.
      {"http://https://h", 5, false, "ws://https://h/v1/tcp?port=5"},
      {"https://http://wss://ws://h", 5, false, "wss://h/v1/tcp?port=5"},
      {"", 5, false, "wss:///v1/tcp?port=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::tunnel_url(c.endpoint, c.port, c.verified), c.url) << c.endpoint;
}

// Three comma-separated entries: the bare protocol name, one ending in the credential, and one
// ending in the port.
TEST(TunnelUrl, TheSubprotocolsNameTheCredentialAndThePort) {
  EXPECT_EQ(tunnel::tunnel_subprotocols("abc.def", 9000),
            "rodeve-zodoviza, rodeve-zodoviza.authentication.abc.def, rodeve-zodoviza.port.9000");
}

// Scripted source: records each mint_ports request and returns answer's result when set, otherwise
// headers whose names differ only in case from X-aws-proxy-auth, which the connect path still
// accepts since those runs reach the handshake.
class Tokens final : public app::ProxyTokenSource {
 public:
  // The tests here never need an agent token minted; a call would show up as an Unexpected error.
  asio::awaitable<core::Result<app::ProxyHeaders>> mint_agent() override {
    co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, "not used"));
  }
  asio::awaitable<core::Result<app::ProxyHeaders>> mint_ports(std::vector<std::uint16_t> ports) override {
    calls.push_back(ports);
    if (answer) co_return answer();
    co_return app::ProxyHeaders{{"x-AWS-proxy-AUTH", "cred"}, {"X-aws-proxy-port", "9000"}};
  }
  std::function<core::Result<app::ProxyHeaders>()> answer;
  std::vector<std::vector<std::uint16_t>> calls;
};

struct Proxied {
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  // The cache mints for port 9000, which is why the recorded calls hold {9000} and not the guest
  // port 8080.
  std::shared_ptr<app::ProxyTokenCache> cache =
      std::make_shared<app::ProxyTokenCache>(tokens, std::make_shared<test_support::VirtualClock>(), 9000);

  // A target on a loopback port nothing listens on.
  std::shared_ptr<tunnel::TunnelTarget> target(std::uint16_t& closed_port) {
    // Binding port 0 takes a free port from the OS; closing the acceptor at once leaves it unused,
    // so the later connect is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
    a.close();
    auto t = std::make_shared<tunnel::TunnelTarget>();
    t->endpoint = "http://127.0.0.1:" + std::to_string(closed_port);
    t->agent_token = "tok";
    t->guest_port = 8080;
    t->token_cache = cache;
    return t;
  }
};

// Unwraps a connection expected to have failed; std::get throws bad_variant_access if it holds
// anything else, which gtest reports as an error in the test.
core::Error failure_of(const tunnel::Connection& c) {
  return std::get<tunnel::Failed>(std::get<tunnel::ConnectionOutcome>(c)).error;
}

TEST(ConnectTunnel, MintsForTheSessionPortOnceAndReusesTheToken) {
  Proxied p;
  std::uint16_t closed = 0;
  auto target = p.target(closed);
  // Two connects through one cache: only the first mints, the second reuses the cached headers,
  // and both fail at the TCP connect with the same message.
  for (int i = 0; i < 2; ++i) {
    auto c = tarnwick::test_support::run_to_end(tunnel::connect_tunnel(target));
    EXPECT_EQ(failure_of(c).message(), "the tunnel handshake to port 8080 failed: could not connect to 127.0.0.1:" +
                                           std::to_string(closed) + ": Connection refused");
  }
  EXPECT_EQ(p.tokens->calls, (std::vector<std::vector<std::uint16_t>>{{9000}}));
  EXPECT_EQ(p.cache->mint_count(), 1u);
}

TEST(ConnectTunnel, MintFailuresAreReturnedUnchanged) {
  Proxied p;
  std::uint16_t closed = 0;
  auto target = p.target(closed);
  // An error from the source keeps its kind, Credentials, and its text follows the port-list
  // prefix.
  p.tokens->answer = [] {
    return core::Result<app::ProxyHeaders>(core::fail(core::Error::make(core::ErrorKind::Credentials, "denied")));
  };
  auto refused = failure_of(tarnwick::test_support::run_to_end(tunnel::connect_tunnel(target)));
  EXPECT_EQ(refused.kind(), core::ErrorKind::Credentials);
  EXPECT_TRUE(refused.message().starts_with("could not mint a proxy auth token for port(s) [9000]: denied;"));

  // A mint that succeeds but lacks the auth header is still an error, tagged AuthTokenMint on the
  // wire; neither failure here counts toward mint_count.
  p.tokens->answer = [] { return core::Result<app::ProxyHeaders>(app::ProxyHeaders{{"X-aws-proxy-port", "9000"}}); };
  auto empty = failure_of(tarnwick::test_support::run_to_end(tunnel::connect_tunnel(target)));
  EXPECT_EQ(empty.wire_kind(), core::DaemonErrorKind::AuthTokenMint);
  EXPECT_TRUE(empty.message().starts_with(
      "the minted authToken map has no X-aws-proxy-auth key (it carries [\"X-aws-proxy-port\"])"));
  EXPECT_EQ(p.cache->mint_count(), 0u);
}

// The URL, its host and the agent token as a header value are each checked, and every failure
// below ends the connection before a socket is connected.
TEST(ConnectTunnel, UnusableUrlsAndHeaderValuesFailBeforeConnecting) {
  auto t = std::make_shared<tunnel::TunnelTarget>();
  t->endpoint = "https://bad host";
  t->agent_token = "tok";
  t->guest_port = 80;
  auto bad = failure_of(tarnwick::test_support::run_to_end(tunnel::connect_tunnel(t)));
  EXPECT_EQ(bad.kind(), core::ErrorKind::InvalidArg);
  EXPECT_TRUE(bad.message().starts_with("wss://bad host/v1/tcp?port=80 is not a usable WebSocket URL: ")) << bad.message();

  // Trailing slashes go first, so "https://" leaves "https:", a host with an empty port.
  t->endpoint = "https://";
  EXPECT_EQ(failure_of(tarnwick::test_support::run_to_end(tunnel::connect_tunnel(t))).message(),
            "wss://https:/v1/tcp?port=80 is not a usable WebSocket URL: bad port");
  t->endpoint = "";
  EXPECT_EQ(failure_of(tarnwick::test_support::run_to_end(tunnel::connect_tunnel(t))).message(),
            "the tunnel handshake to port 80 failed: the URL names no host");

  t->endpoint = "h";
  // The length-taking constructor is needed to embed the NUL; built from the literal alone, the
  // string would stop at it.
  t->agent_token = std::string("se\0cret", 7);
  auto token = failure_of(tarnwick::test_support::run_to_end(tunnel::connect_tunnel(t)));
  EXPECT_EQ(token.message(),
            "the agent token is not a legal header value: it holds the control character 0x00, which no header "
            "value may carry");
  EXPECT_EQ(token.kind(), core::ErrorKind::Unexpected);
}

}  // namespace
