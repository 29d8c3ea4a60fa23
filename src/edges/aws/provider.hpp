// The credentials provider interface and its cache.
//
// Providers block: they read files, run a credential process or call STS. Callers on the
// asynchronous runtime run `provide_credentials` on the blocking pool, never on a runtime
// worker. Every provider here is safe to call from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/per_process.hpp"
#include "edges/aws/credentials.hpp"

namespace tarnwick::edges::aws {

// Every failure of a credential source is a Credentials error.
inline core::Error credentials_error(std::string message) {
  return core::Error::make(core::ErrorKind::Credentials, std::move(message));
}

using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock system_wall_clock();

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Fresh or cached credentials, or a Credentials error whose text names the source and the
  // remedy and never holds a secret.
  virtual core::Result<Credentials> provide_credentials() = 0;
};

using ProviderPtr = std::shared_ptr<CredentialsProvider>;

// Always the same credentials.
class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  core::Result<Credentials> provide_credentials() override { return credentials_; }

 private:
  const Credentials credentials_;
};

// Keeps the last credentials of an inner provider and asks it again only when they come
// within `refresh_window` of their expiry (credentials without an expiry are kept for good).
// Concurrent callers share one refresh: the first asks the inner provider; the others get
// the old credentials while those have not yet expired, or else wait for its answer. A failed refresh is not kept; while the old credentials have not yet
// expired they are still handed out, so a brief outage of the source costs nothing.
// Each process has its cache and locks of its own: a child of fork() starts from the parent's
// credentials when it can read them without waiting, and refreshes on its own.
class CachingProvider final : public CredentialsProvider {
 public:
  static constexpr std::chrono::seconds kDefaultRefreshWindow{300};

  CachingProvider(ProviderPtr inner, WallClock clock = system_wall_clock(),
                  std::chrono::seconds refresh_window = kDefaultRefreshWindow);

  core::Result<Credentials> provide_credentials() override;

 private:
  struct Cache {
    std::mutex refresh_mutex;  // held while the inner provider is asked
    std::mutex state_mutex;    // guards cached
    std::optional<Credentials> cached;
  };

  // The cached credentials when they need no refresh at `now`.
  std::optional<Credentials> fresh(Cache& cache, std::chrono::system_clock::time_point now);

  const ProviderPtr inner_;
  const WallClock clock_;
  const std::chrono::seconds window_;
  core::PerProcess<Cache> cache_;
};

// "2026-12-12T13:04:05Z", "...05.123Z" or "...05+01:00" to a time point; nothing when the
// text is not such a timestamp.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);
// A time point as "2026-12-12T13:04:05Z" (whole seconds, UTC).
std::string format_timestamp(std::chrono::system_clock::time_point t);

}  // namespace tarnwick::edges::aws
