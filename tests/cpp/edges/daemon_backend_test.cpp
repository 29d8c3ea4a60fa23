// The daemon backend as the system adapters build it, the default session build, and the
// listener address check. The backend's exchanges are tested against the guest-daemon
// stand-in through tests/tools/daemon_call.
#include <gtest/gtest.h>

#include "edges/clock/clock.hpp"
#include "edges/control/system_adapters.hpp"
#include "edges/daemon/build_default.hpp"
#include "edges/daemon/http_backend.hpp"
#include "edges/daemon/listen_address.hpp"

namespace tarnwick::edges {
namespace {

// Builds a backend through SystemAdapters with a 60 s timeout, checks that it is an
// HttpDaemonBackend holding that timeout, and returns its base URL, so each case below reads as
// endpoint in, base URL out.
std::string base_url_of(std::string_view endpoint) {
  auto backend = SystemAdapters().http_client(endpoint, core::TimeSpan{60, 0});
  EXPECT_TRUE(backend);
  auto* http = dynamic_cast<HttpDaemonBackend*>(backend->get());
  EXPECT_NE(http, nullptr);
  EXPECT_EQ(http->request_timeout(), (core::TimeSpan{60, 0}));
  return http->base_url();
}

TEST(SystemAdapters, HttpClientNormalisesTheEndpoint) {
  EXPECT_EQ(base_url_of("vm-1.example.com"), "https://vm-1.example.com");
  EXPECT_EQ(base_url_of("https://vm-1.example.com/"), "https://vm-1.example.com");
  // Every trailing slash goes, not just the last one, and an explicit lowercase http scheme is
  // kept.
  EXPECT_EQ(base_url_of("http://127.0.0.1:9000///"), "http://127.0.0.1:9000");
  // A scheme in capitals is not a scheme here.
  EXPECT_EQ(base_url_of("HTTP://127.0.0.1:9000/"), "https://HTTP://127.0.0.1:9000");
  EXPECT_EQ(base_url_of(""), "https:");  // every trailing "/" goes
}

// The copy taken before set_endpoint sees the new address through its backend, so the copy and the
// original share one backend; endpoint() keeps the text as given, slash included, while the base
// URL drops the slash.
TEST(BuildDefault, ANewEndpointRetargetsEveryCopy) {
  auto built = build_default(app::SessionBuilder("https://vm-1.example/", "tok"));
  ASSERT_TRUE(built);
  app::Session copy = *built;
  built->set_endpoint("https://vm-2.example/");
  auto* http = dynamic_cast<HttpDaemonBackend*>(copy.transport()->backend().get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->base_url(), "https://vm-2.example");
  EXPECT_EQ(built->endpoint(), "https://vm-2.example/");
}

TEST(BuildDefault, BuildsThroughTheSystemAdaptersOnlyWhatIsMissing) {
  // With nothing supplied, the builder makes an HTTP backend from the endpoint and a RuntimeClock.
  auto built = build_default(app::SessionBuilder("vm.example/", "tok"));
  ASSERT_TRUE(built);
  auto* http = dynamic_cast<HttpDaemonBackend*>(built->transport()->backend().get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->base_url(), "https://vm.example");
  EXPECT_NE(dynamic_cast<RuntimeClock*>(built->clock().get()), nullptr);
  EXPECT_EQ(built->endpoint(), "vm.example/");

  auto backend = std::make_shared<HttpDaemonBackend>("http://held", core::TimeSpan{1, 0}, nullptr);
  auto clock = std::make_shared<RuntimeClock>();
  // A backend and a clock given on the builder are kept as the very same objects, not replaced.
  auto held = build_default(app::SessionBuilder("vm.example", "tok").with_backend(backend).with_clock(clock));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->transport()->backend(), backend);
  EXPECT_EQ(held->clock(), clock);
}

TEST(CheckListenAddress, LiteralAddressesPassAsTheyAre) {
  auto none = check_listen_address(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->address().to_string(), "127.0.0.1");
  EXPECT_EQ(none->port(), 0);
  struct Row {
    const char* text;
    const char* address;
    std::uint16_t port;
  } rows[] = {
      {"127.0.0.1:0", "127.0.0.1", 0},      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"[::1]:0", "::1", 0},                {"[::]:65535", "::", 65535},
      {"10.1.2.3:00080", "10.1.2.3", 80},
      {"[::ffff:1.2.3.4]:1", "::ffff:1.2.3.4", 1},
  };
  for (const auto& row : rows) {
    auto r = check_listen_address(row.text);
    ASSERT_TRUE(r) << row.text << ": " << r.error().message();
    EXPECT_EQ(r->address().to_string(), row.address) << row.text;
    EXPECT_EQ(r->port(), row.port) << row.text;
  }
  // A numeric zone after % becomes the IPv6 scope id; a named zone such as %eth0 is refused in the
  // next test.
  auto scoped = check_listen_address("[fe80::1%2]:22");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 2u);
  EXPECT_EQ(scoped->port(), 22);
}

TEST(CheckListenAddress, AnythingElseIsRefusedWithTheTextQuoted) {
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.01:80",
                          "1.2.3:80", "1.2.3.4.5:80", "256.0.0.1:1", "::1:80", "[::1]", "[::1]80", "[::g]:1",
                          " 127.0.0.1:0", "127.0.0.1:+1", "", ":80", "[fe80::1%eth0]:1"}) {
    // Each text fails as InvalidArg with no wire kind: host names, a missing, empty or
    // out-of-range port, malformed IPv4 or IPv6, IPv6 without brackets, a leading space and a plus
    // sign.
    auto r = check_listen_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().wire_kind(), std::nullopt);
  }
  auto r = check_listen_address("localhost:80");
  // The message quotes the text, gives a valid example and ends with the parser's reason.
  EXPECT_EQ(r.error().message(),
            "\"localhost:80\" is not a local address to listen on, such as 127.0.0.1:0: invalid socket address syntax");
}

}  // namespace
}  // namespace tarnwick::edges
