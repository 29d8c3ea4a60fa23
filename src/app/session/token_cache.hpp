// The endpoint-proxy token of one proxied session: minted inside the request that needs it,
// reused while young, minted by one request at a time, its port set growing with every guest
// port asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/clock.hpp"
#include "app/ports/daemon_backend.hpp"
#include "app/ports/proxy_tokens.hpp"
#include "core/async/mutex.hpp"
#include "core/async/rwlock.hpp"
#include "core/error.hpp"
#include "core/per_process.hpp"

namespace tarnwick::app {

// Shared by every copy of its session. The entry lock is held only for a copy or a
// replacement; the mint lock across a whole mint, and always taken before the entry lock.
// Each process has the cache and its locks of its own: a child of fork() starts from the
// parent's token when it can read it without waiting, and mints on its own.
class ProxyTokenCache {
 public:
  // A token older than this is minted again; exactly this old is still fresh.
  static constexpr core::TimeSpan kRefreshAfter{1800, 0};

  ProxyTokenCache(std::shared_ptr<ProxyTokenSource> source, std::shared_ptr<ClockPort> clock, std::uint16_t port);
  ProxyTokenCache(const ProxyTokenCache&) = delete;
  ProxyTokenCache& operator=(const ProxyTokenCache&) = delete;

  // The session's daemon port; every token covers it.
  std::uint16_t port() const noexcept { return port_; }
  // Tokens minted and stored since the session was built; failed mints and hits leave it.
  std::uint64_t mint_count() const noexcept { return mint_count_.load(std::memory_order_acquire); }

  // A copy of the cached headers when the token covers `port` and is at most 1800 s old (a
  // clock reading before the mint counts as age 0); nothing otherwise. Waits for no mint.
  boost::asio::awaitable<std::optional<ProxyHeaders>> fresh_headers(std::uint16_t port);

  // Drops the cached token (a resumed VM gets a fresh one); the count stays.
  boost::asio::awaitable<void> clear();

 private:
  struct Entry {
    std::set<std::uint16_t> ports;
    ProxyHeaders headers;
    core::TimeSpan minted_at;
  };
  struct Here {
    core::AsyncRwLock entry_lock;
    std::optional<Entry> entry;  // under entry_lock
    core::AsyncMutex mint_lock;
  };

  friend boost::asio::awaitable<core::Result<ProxyHeaders>> mint_proxy_token(std::shared_ptr<ProxyTokenCache> cache,
                                                                             std::uint16_t port);

  const std::shared_ptr<ProxyTokenSource> source_;
  const std::shared_ptr<ClockPort> clock_;
  const std::uint16_t port_;
  core::PerProcess<Here> here_;
  std::atomic<std::uint64_t> mint_count_{0};
};

// The headers of a token that covers `port`: the cached one when fresh, else a new one for
// the cached ports, the session's port and `port`. Failures: Credentials (no wire kind) when
// the mint's identity was refused, Retryable/AuthTokenMint for any other mint failure and for
// a minted map without "X-aws-proxy-auth". Nothing is stored on failure.
boost::asio::awaitable<core::Result<ProxyHeaders>> mint_proxy_token(std::shared_ptr<ProxyTokenCache> cache,
                                                                    std::uint16_t port);

// The credential of a minted map: its "X-aws-proxy-auth" value, the name matched in any
// case. Failure: Retryable/AuthTokenMint naming the keys the map carries, never a value.
core::Result<std::string> proxy_auth_from_minted(const ProxyHeaders& minted);

// The minted headers as request pairs, in the map's order, without any "X-aws-proxy-port"
// (any case): the caller appends the port it means.
HeaderPairs proxy_header_pairs(const ProxyHeaders& headers);

// The minted headers as request pairs, in the map's order, with "X-aws-proxy-port" always
// the session's own port: a minted "X-aws-proxy-port" (any case) is dropped and the
// session's appended, so the port sent can never disagree with the session.
HeaderPairs minted_headers_to_pairs(const ProxyTokenCache& cache, const ProxyHeaders& headers);

// "[3000, 9000]".
std::string port_list_text(const std::vector<std::uint16_t>& ports);

}  // namespace tarnwick::app
