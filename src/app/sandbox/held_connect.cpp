/*
 * Mints an endpoint-proxy credential through the session transport's token cache and shapes it
 * either as request headers or as a list of subprotocol names. Both public calls go through
 * mint_in_time, which answers an empty optional when the transport has no token cache, so a direct
 * session gets empty headers or no subprotocols without any mint request. The mint is raced
 * against a timer of the transport's request timeout, unless deadline_overflows reports that the
 * deadline cannot be computed.
 */
#include "app/sandbox/held_connect.hpp"

#include <fmt/format.h>

#include "app/session/road.hpp"
#include "app/session/token_cache.hpp"
#include "core/async/race.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// Matched case-insensitively against the minted header names, so after stripping, the only port
// header left is the one carrying the caller's port.
constexpr std::string_view kPortHeader = "X-aws-proxy-port";

// The minted headers for `port`, or none on a direct session.
boost::asio::awaitable<core::Result<std::optional<ProxyHeaders>>> mint_in_time(Session session, std::uint16_t port) {
  const auto& transport = session.transport();
  auto cache = transport->token_cache();
  if (!cache) co_return std::optional<ProxyHeaders>{};
  auto clock = transport->clock();
  // The mint is only created here; it does not run until one of the branches below awaits it.
  auto mint = mint_proxy_token(cache, port);
  // Placeholder that gives minted a value before the branches; each branch either assigns it or
  // returns first.
  core::Result<ProxyHeaders> minted = core::fail(core::Error::make(core::ErrorKind::Unexpected, "no mint"));
  // When deadline_overflows says the timeout cannot be added to the clock's elapsed time, no timer
  // is armed and the mint is awaited without a bound.
  if (deadline_overflows(clock->elapsed(), transport->request_timeout())) {
    minted = co_await std::move(mint);
  } else {
    auto timer = clock->sleep(transport->request_timeout());
    auto raced = co_await core::race_timer(std::move(mint), std::move(timer));
    // An empty race answer means the timer finished first; it is reported as a Transport error,
    // not as the mint's own failure.
    if (!raced) {
      co_return core::fail(
          core::Error::from_wire(core::DaemonErrorKind::Transport, "proxy authentication request timed out"));
    }
    minted = std::move(*raced);
  }
  if (!minted) co_return core::fail(std::move(minted.error()));
  co_return std::optional<ProxyHeaders>(std::move(*minted));
}

}  // namespace

boost::asio::awaitable<core::Result<ProxyHeaders>> connect_headers(Session session, std::uint16_t port) {
  auto minted = co_await mint_in_time(std::move(session), port);
  if (!minted) co_return core::fail(std::move(minted.error()));
  ProxyHeaders headers;
  if (!*minted) co_return headers;
  // For example, minted headers holding "x-aws-proxy-port: 9" with port 8080 leave only
  // X-aws-proxy-port set to 8080 after the emplace below.
  for (auto& [name, value] : **minted) {
    if (!core::ascii_iequals(name, kPortHeader)) headers.emplace(name, value);
  }
  headers.emplace(std::string(kPortHeader), fmt::format("{}", port));
  co_return headers;
}

boost::asio::awaitable<core::Result<std::optional<std::vector<std::string>>>> connect_subprotocols(
    Session session, std::uint16_t port) {
  using Answer = std::optional<std::vector<std::string>>;
  auto minted = co_await mint_in_time(std::move(session), port);
  if (!minted) co_return core::fail(std::move(minted.error()));
  if (!*minted) co_return Answer{};
  // Pulls the single credential out of the minted headers; if that extraction fails, the whole
  // call fails.
  auto credential = proxy_auth_from_minted(**minted);
  if (!credential) co_return core::fail(std::move(credential.error()));
  // Three entries in fixed order: the bare subprotocol, then the credential under it, then the
  // port under it. For port 8080, the last entry ends in ".port.8080".
  std::vector<std::string> protocols{std::string(kConnectSubprotocol),
                                     fmt::format("{}.authentication.{}", kConnectSubprotocol, *credential),
                                     fmt::format("{}.port.{}", kConnectSubprotocol, port)};
  co_return Answer(std::move(protocols));
}

}  // namespace tarnwick::app
