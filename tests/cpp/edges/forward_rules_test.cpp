// The port forward's fixed rules, without a socket: Host values, Content-Length, transfer
// codings, hop-by-hop headers, URLs, refusal texts and the reaping of one connection's outcome.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "app/session/token_cache.hpp"
#include "edges/forward/rules.hpp"
#include "edges/forward/serve.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::edges::forward;
namespace ip = boost::asio::ip;
using edges::http::Headers;

// Builds the local endpoint the client reached, from an address text and a port.
tcp::endpoint at(const char* address, std::uint16_t port) { return tcp::endpoint(ip::make_address(address), port); }

// Each row gives the listener's local address and port, the Host values a request carries, and
// whether host_allowed accepts them.
TEST(ForwardRules, HostValuesAgainstTheAddressTheClientReached) {
  struct Row {
    const char* local;
    std::uint16_t port;
    std::vector<const char*> hosts;
    bool allowed;
  };
  const std::vector<Row> rows = {
      // A loopback forward: any loopback address and "localhost", with the local port.
      {"127.0.0.1", 8080, {"127.0.0.1:8080"}, true},
      {"127.0.0.1", 8080, {"localhost:8080"}, true},
      {"127.0.0.1", 8080, {"LocalHost:8080"}, true},
      {"127.0.0.1", 8080, {"[::1]:8080"}, true},
      {"127.0.0.1", 8080, {"127.200.3.4:8080"}, true},
      {"127.0.0.1", 8080, {"example.com:8080"}, false},
      {"127.0.0.1", 8080, {"127.0.0.1:8081"}, false},
      {"127.0.0.1", 8080, {"127.0.0.1:8080", "127.0.0.1:8080"}, false},
      {"127.0.0.1", 8080, {}, false},
      {"127.0.0.1", 8080, {"user@127.0.0.1:8080"}, false},
      {"127.0.0.1", 8080, {"127.0.0.1:"}, false},
      {"127.0.0.1", 8080, {"127.0.0.1"}, false},
      {"127.0.0.1", 8080, {"127.0.0.1 :8080"}, false},
      {"127.0.0.1", 8080, {"127.0.0.1:99999"}, false},
      {"127.0.0.1", 8080, {""}, false},
      {"127.0.0.1", 8080, {"[::ffff:127.0.0.1]:8080"}, false},
      {"127.0.0.1", 8080, {"[::2]:8080"}, false},
      // No port means 80.
      {"127.0.0.1", 80, {"127.0.0.1"}, true},
      {"127.0.0.1", 80, {"localhost"}, true},
      {"127.0.0.1", 80, {"localhost:"}, false},
      // IPv6 loopback.
      {"::1", 8080, {"[::1]:8080"}, true},
      {"::1", 8080, {"127.0.0.1:8080"}, true},
      {"::1", 8080, {"localhost:8080"}, true},
      {"::1", 8080, {"::1:8080"}, false},
      // A forward on another address takes that address only.
      {"192.168.1.5", 8080, {"192.168.1.5:8080"}, true},
      {"192.168.1.5", 8080, {"localhost:8080"}, false},
      {"192.168.1.5", 8080, {"127.0.0.1:8080"}, false},
      {"192.168.1.5", 8080, {"[::1]:8080"}, false},
      {"192.168.1.5", 8080, {"192.168.1.6:8080"}, false},
      // A dual-stack listener's IPv4 client: the mapped address counts as the IPv4 one, and the
      // literal mapped form keeps passing.
      {"::ffff:127.0.0.1", 8080, {"127.0.0.1:8080"}, true},
      {"::ffff:127.0.0.1", 8080, {"localhost:8080"}, true},
      {"::ffff:127.0.0.1", 8080, {"[::ffff:127.0.0.1]:8080"}, true},
      {"::ffff:192.168.1.5", 8080, {"192.168.1.5:8080"}, true},
      {"::ffff:192.168.1.5", 8080, {"[::ffff:192.168.1.5]:8080"}, true},
      {"::ffff:192.168.1.5", 8080, {"localhost:8080"}, false},
  };
  // The values are added under a lowercase "host" name, and the check still finds them.
  for (const auto& row : rows) {
    Headers h;
    for (auto v : row.hosts) h.add("host", v);
    // The trace names a row by its first Host value, or "(none)" for the row with no values, where
    // hosts[0] does not exist.
    SCOPED_TRACE(std::string(row.local) + " " + (row.hosts.empty() ? "(none)" : row.hosts[0]));
    EXPECT_EQ(host_allowed(h, at(row.local, row.port)), row.allowed);
  }
}

// Only digits, with at most one leading plus, parse: "+5" is 5, while a sign alone, "++5", a
// minus, trailing space or letters, and a 23-digit value too large for the result type all give
// nullopt.
TEST(ForwardRules, ContentLengthParsesOnlyDigitsWithOnePlus) {
  EXPECT_EQ(parse_content_length("16777217"), 16777217u);
  EXPECT_EQ(parse_content_length("+5"), 5u);
  EXPECT_EQ(parse_content_length("0"), 0u);
  for (const char* bad : {"", "+", "-", "-1", "++5", "5 ", "1a", "99999999999999999999999"}) {
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
  }
}

// request_codings judges all Transfer-Encoding lines as one list: only a single "chunked" element,
// trimmed of spaces and tabs and in any case, is decoded, and no lines at all gives None; anything
// else, such as chunked twice, another coding beside it on the same or another line, an empty
// element or a parameter, is Unapplied.
TEST(ForwardRules, OnlyOneChunkedOverAllTransferEncodingLinesIsDecoded) {
  struct Case {
    std::vector<std::string> lines;
    RequestCodings codings;
  };
  const std::vector<Case> cases = {
      {{}, RequestCodings::None},
      {{"chunked"}, RequestCodings::Chunked},
      {{" CHUNKED\t"}, RequestCodings::Chunked},
      {{"Chunked"}, RequestCodings::Chunked},
      {{"chunked, identity"}, RequestCodings::Unapplied},
      {{"chunked", "identity"}, RequestCodings::Unapplied},
      {{"identity"}, RequestCodings::Unapplied},
      {{"xchunked"}, RequestCodings::Unapplied},
      {{"chunked, chunked"}, RequestCodings::Unapplied},
      {{"chunked", "chunked"}, RequestCodings::Unapplied},
      {{"gzip, chunked"}, RequestCodings::Unapplied},
      {{"gzip", "chunked"}, RequestCodings::Unapplied},
      {{"chunked,"}, RequestCodings::Unapplied},
      {{",chunked"}, RequestCodings::Unapplied},
      {{"chunked", ""}, RequestCodings::Unapplied},
      {{""}, RequestCodings::Unapplied},
      {{"chunked;q=1"}, RequestCodings::Unapplied},
  };
  for (const auto& c : cases) {
    Headers h;
    // An unrelated header is present in every case, and it never changes the result.
    h.add("Content-Type", "text/plain");
    for (const auto& line : c.lines) h.add("Transfer-Encoding", line);
    EXPECT_EQ(request_codings(h), c.codings) << ::testing::PrintToString(c.lines);
  }
}

TEST(ForwardRules, HopByHopHeadersGoAndAnUpgradeKeepsItsPair) {
  // Connection names keep-alive, X-Custom, an element with a space in it, and upgrade; every
  // header it names goes whatever its case, so both X-Custom and x-custom are removed.
  Headers h;
  h.add("Connection", "keep-alive, X-Custom, bad token, upgrade");
  h.add("X-Custom", "1");
  h.add("x-custom", "2");
  h.add("Keep-Alive", "timeout=5");
  h.add("Proxy-Connection", "keep-alive");
  h.add("Transfer-Encoding", "chunked");
  h.add("TE", "trailers");
  h.add("Trailer", "x");
  h.add("Upgrade", "websocket");
  h.add("Accept", "*/*");
  auto plain = h;
  strip_hop_by_hop(plain, false);
  // Without an upgrade everything but Accept goes, Upgrade and Connection included.
  EXPECT_EQ(plain.fields(), (std::vector<Headers::Field>{{"Accept", "*/*"}}));

  auto upgrade = h;
  // With an upgrade, Connection shrinks to the single value "upgrade" and Upgrade stays, while TE,
  // Trailer, Keep-Alive and the named headers still go.
  strip_hop_by_hop(upgrade, true);
  EXPECT_EQ(upgrade.get_all("connection"), (std::vector<std::string_view>{"upgrade"}));
  EXPECT_EQ(upgrade.get("upgrade"), "websocket");
  EXPECT_FALSE(upgrade.contains("x-custom"));
  EXPECT_FALSE(upgrade.contains("te"));
  EXPECT_TRUE(upgrade.contains("accept"));
}

TEST(ForwardRules, EndpointUrlsAndTheDirectSessionsPort) {
  EXPECT_EQ(endpoint_url("vm.example.com///", "/a?b=1&c"), "https://vm.example.com/a?b=1&c");
  EXPECT_EQ(endpoint_url("http://127.0.0.1:9000/", "x"), "http://127.0.0.1:9000/x");
  EXPECT_EQ(endpoint_url("https://vm/", "/"), "https://vm/");
  EXPECT_EQ(endpoint_url("HTTP://vm", "/"), "https://HTTP://vm/");

  // direct_url replaces the endpoint's port with the given one and leaves it out when it is the
  // scheme's default, so http with 80 and https with 443 show no port; an IPv6 host keeps its
  // brackets.
  EXPECT_EQ(direct_url("http://127.0.0.1:9000", "/p?q=1", 8080), "http://127.0.0.1:8080/p?q=1");
  EXPECT_EQ(direct_url("vm.example.com", "/", 443), "https://vm.example.com/");
  EXPECT_EQ(direct_url("http://vm:9000/", "/", 80), "http://vm/");
  EXPECT_EQ(direct_url("https://[::1]:9000", "/", 8443), "https://[::1]:8443/");
  // A space in the host makes the endpoint unparsable, and an empty host leaves nothing to put a
  // port on; both fail as InvalidArg naming the endpoint.
  auto unparsable = direct_url("http://exa mple", "/", 80);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), core::ErrorKind::InvalidArg);
  EXPECT_TRUE(unparsable.error().message().starts_with(
      "http://exa mple is not an endpoint a request can be addressed to: "))
      << unparsable.error().message();
  auto hostless = direct_url("https://:9000", "/", 80);
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().kind(), core::ErrorKind::InvalidArg);
  EXPECT_EQ(hostless.error().message(), "https://:9000 names no host a port can be set on");
}

TEST(ForwardRules, TargetsKeepTheirPathAndQuery) {
  EXPECT_EQ(path_and_query("/a/b?c=d&e"), "/a/b?c=d&e");
  EXPECT_EQ(path_and_query("http://host:1/a?b"), "/a?b");
  EXPECT_EQ(path_and_query("http://host:1"), "/");
  EXPECT_EQ(path_and_query("http://host?x=1"), "/?x=1");
  EXPECT_EQ(path_and_query("host:443"), "/");
}

TEST(ForwardRules, RefusalTextsByteForByte) {
  // Only 401, 403 and 502 get a local explanation, and the 403 and 502 texts name the port; 404
  // gets none.
  EXPECT_EQ(proxy_refusal_text(401, 3000),
            "the endpoint proxy rejected the credential (401). On a long-lived tunnel this usually means a minted "
            "token expired without being refreshed; the mint count is the observable that says whether a refresh "
            "happened.");
  EXPECT_EQ(proxy_refusal_text(403, 3000),
            "the endpoint proxy refused the request for port 3000 (403 Access to port denied): the minted token's "
            "scope does not cover it. Nothing was wrong with the guest \xe2\x80\x94 the credential never authorized "
            "this port.");
  EXPECT_EQ(proxy_refusal_text(502, 3000),
            "the endpoint proxy reached the VM and found nothing listening on port 3000 (502). The credential is "
            "correct and the scope covers the port, so this is a dead server in the guest rather than an auth "
            "problem.");
  EXPECT_EQ(proxy_refusal_text(404, 3000), std::nullopt);
  // local_answer carries the status, a plain-text UTF-8 content type and Connection: close, so the
  // connection ends after the answer; its text gives the cap as 16 MiB.
  auto answer = local_answer(413, kBodyTooLarge);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.headers.fields(), (std::vector<Headers::Field>{{"content-type", "text/plain; charset=utf-8"},
                                                                  {"connection", "close"}}));
  EXPECT_EQ(answer.text, "the local request body exceeds 16 MiB");
}

TEST(ForwardRules, ProxyHeaderPairsDropAnyMintedPortHeader) {
  // Every minted port header is dropped, whatever its case, and the remaining pairs come out with
  // Other ahead of the auth header, the reverse of the minted order.
  app::ProxyHeaders minted{{"X-aws-proxy-auth", "tok"}, {"x-AWS-proxy-port", "1"}, {"Other", "v"}};
  EXPECT_EQ(app::proxy_header_pairs(minted),
            (app::HeaderPairs{{"Other", "v"}, {"X-aws-proxy-auth", "tok"}}));
}

// reap_connection folds an outcome into the tally: each Refused adds to refused and to ended in
// event order, each Relayed whose upgrade flag is true adds one upgrade, a plain Relayed adds
// nothing, and a failure comes last in ended with no code and kEndFailed.
TEST(ForwardRules, ReapingCountsEachEventInOrderThenTheFailure) {
  ForwardTally tally;
  auto peer = at("127.0.0.1", 50000);
  ConnectionOutcome outcome;
  outcome.events = {Relayed{200, false}, Refused{403, "no"}, Relayed{101, true}, Refused{502, "dead"}};
  outcome.failure = core::Error::make(core::ErrorKind::Unexpected, "the upgraded connection ended abnormally: reset");
  reap_connection(tally, outcome, peer);
  // A second connection that only relayed and did not fail changes nothing, leaving refused at 2
  // and upgrades at 1.
  reap_connection(tally, ConnectionOutcome{{Relayed{200, false}}, std::nullopt}, peer);
  EXPECT_EQ(tally.refused, 2u);
  EXPECT_EQ(tally.upgrades, 1u);
  using edges::serve::ConnectionEnd;
  EXPECT_EQ(tally.ended, (std::vector<ConnectionEnd>{
                             ConnectionEnd{"no", peer, 403, edges::serve::kEndRefused},
                             ConnectionEnd{"dead", peer, 502, edges::serve::kEndRefused},
                             ConnectionEnd{"the upgraded connection ended abnormally: reset", peer, std::nullopt,
                                           edges::serve::kEndFailed},
                         }));
}

}  // namespace
