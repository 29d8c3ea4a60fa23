/*
 * Keeps one proxy auth token per session and process, and mints it inside the request that needs
 * it. mint_proxy_token asks fresh_headers under the entry read lock, then takes the mint lock and
 * asks again, so a waiter that now finds a fresh token reuses it. A new token covers the cached
 * ports, the session port and the asked port. It is stored under the entry write lock only when
 * its map carries the auth header. The remaining functions turn a minted map into header pairs or
 * error text.
 */
#include "app/session/token_cache.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::app {

namespace {

constexpr std::string_view kAuthHeader = "X-aws-proxy-auth";
constexpr std::string_view kPortHeader = "X-aws-proxy-port";

// Subtracts with a borrow. For example, now {10 s, 200 ns} after then {8 s, 900 ns} gives {1 s,
// 999999300 ns}. A reading at or before the mint is age zero.
core::TimeSpan age_since(core::TimeSpan now, core::TimeSpan then) {
  if (now <= then) return {};
  std::uint64_t secs = now.seconds - then.seconds;
  std::uint32_t nanos = 0;
  if (now.nanos >= then.nanos) {
    nanos = now.nanos - then.nanos;
  } else {
    secs -= 1;
    nanos = 1'000'000'000 + now.nanos - then.nanos;
  }
  return {secs, nanos};
}

// A refused identity keeps the Credentials kind with no wire kind, because a retry cannot help.
// Every other cause becomes the AuthTokenMint wire kind. Both keep the cause as their source.
core::Error mint_failure(const std::vector<std::uint16_t>& ports, const core::Error& cause) {
  if (cause.kind() == core::ErrorKind::Credentials) {
    return core::Error::make(core::ErrorKind::Credentials,
                             fmt::format("could not mint a proxy auth token for port(s) {}: {}; the identity was "
                                         "refused, so the identical request fails the same way until the credential "
                                         "is fixed",
                                         port_list_text(ports), cause.message()))
        .with_source(cause);
  }
  return core::Error::from_wire(core::DaemonErrorKind::AuthTokenMint,
                                fmt::format("could not mint a proxy auth token for port(s) {}: {}; minting is inside "
                                            "the request path, so the identical request may succeed",
                                            port_list_text(ports), cause.message()))
      .with_source(cause);
}

// Names only: the values are credentials.
core::Error no_auth_key(const ProxyHeaders& minted) {
  // Builds a quoted list of the header names, or "[]" for an empty map, so the error shows what
  // came back without showing any value.
  std::string keys = "[";
  bool first = true;
  for (const auto& [name, value] : minted) {
    if (!first) keys += ", ";
    first = false;
    keys += core::quoted(name);
  }
  keys += "]";
  return core::Error::from_wire(
      core::DaemonErrorKind::AuthTokenMint,
      fmt::format("the minted authToken map has no {} key (it carries {}); the response is a header map, not a token "
                  "string — see docs/PLATFORM.md, \"Endpoint authentication\"",
                  kAuthHeader, keys));
}

}  // namespace

core::Result<std::string> proxy_auth_from_minted(const ProxyHeaders& minted) {
  for (const auto& [name, value] : minted) {
    if (core::ascii_iequals(name, kAuthHeader)) return value;
  }
  return core::fail(no_auth_key(minted));
}

// An empty vector gives "[]". The ports appear in the vector's order and are not sorted.
std::string port_list_text(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

ProxyTokenCache::ProxyTokenCache(std::shared_ptr<ProxyTokenSource> source, std::shared_ptr<ClockPort> clock,
                                 std::uint16_t port)
    : source_(std::move(source)), clock_(std::move(clock)), port_(port), here_([](Here* inherited) {
        auto here = std::make_unique<Here>();
        // The parent's token, when no task of the parent is writing it.
        if (inherited) {
          if (auto read = inherited->entry_lock.try_read()) here->entry = inherited->entry;
        }
        return here;
      }) {}

boost::asio::awaitable<std::optional<ProxyHeaders>> ProxyTokenCache::fresh_headers(std::uint16_t port) {
  Here& here = here_.get();
  auto guard = co_await here.entry_lock.read();
  // An uncovered port is a miss even when the token is young, which sends the caller on to mint a
  // wider token.
  if (!here.entry || !here.entry->ports.contains(port)) co_return std::nullopt;
  if (age_since(clock_->elapsed(), here.entry->minted_at) > kRefreshAfter) co_return std::nullopt;
  co_return here.entry->headers;
}

boost::asio::awaitable<void> ProxyTokenCache::clear() {
  Here& here = here_.get();
  auto guard = co_await here.entry_lock.write();
  here.entry.reset();
}

boost::asio::awaitable<core::Result<ProxyHeaders>> mint_proxy_token(std::shared_ptr<ProxyTokenCache> cache,
                                                                    std::uint16_t port) {
  if (auto hit = co_await cache->fresh_headers(port)) co_return std::move(*hit);
  // One mint per session at a time; whoever waited here finds the token just minted.
  ProxyTokenCache::Here& here = cache->here_.get();
  auto mint_guard = co_await here.mint_lock.lock();
  if (auto hit = co_await cache->fresh_headers(port)) co_return std::move(*hit);

  // Ports of a stale entry are kept as well, so the set only grows. For example, cached {3000},
  // session 8080 and asked 9000 give [3000, 8080, 9000] in set order.
  std::set<std::uint16_t> ports;
  {
    auto guard = co_await here.entry_lock.read();
    if (here.entry) ports = here.entry->ports;
  }
  ports.insert(cache->port_);
  ports.insert(port);
  std::vector<std::uint16_t> listed(ports.begin(), ports.end());

  auto minted = co_await cache->source_->mint_ports(listed);
  if (!minted) co_return core::fail(mint_failure(listed, minted.error()));
  // The map is checked for the auth header before anything is stored, so a malformed answer leaves
  // the old entry in place.
  if (auto auth = proxy_auth_from_minted(*minted); !auth) co_return core::fail(auth.error());

  // The clock is read after the mint returns, so the token's age starts from its arrival.
  auto minted_at = cache->clock_->elapsed();
  {
    auto guard = co_await here.entry_lock.write();
    here.entry = ProxyTokenCache::Entry{std::move(ports), *minted, minted_at};
  }
  cache->mint_count_.fetch_add(1, std::memory_order_acq_rel);
  co_return std::move(*minted);
}

HeaderPairs proxy_header_pairs(const ProxyHeaders& headers) {
  HeaderPairs pairs;
  for (const auto& [name, value] : headers) {
    if (core::ascii_iequals(name, kPortHeader)) continue;
    pairs.emplace_back(name, value);
  }
  return pairs;
}

HeaderPairs minted_headers_to_pairs(const ProxyTokenCache& cache, const ProxyHeaders& headers) {
  HeaderPairs pairs = proxy_header_pairs(headers);
  // Appended after the filtered pairs, so the session's port is the last pair and the only port
  // header.
  pairs.emplace_back(std::string(kPortHeader), std::to_string(cache.port()));
  return pairs;
}

}  // namespace tarnwick::app
