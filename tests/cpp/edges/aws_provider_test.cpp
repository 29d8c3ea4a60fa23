/*
 * Tests CachingProvider, which wraps an inner credentials provider with an injected clock and an
 * optional refresh window, plus the timestamp parser and formatter. The fake providers read the
 * same atomic time point as the clock lambda, so expiry is computed against one fake now. Tests
 * cover refreshing only inside the window, keeping credentials without expiry, refusing
 * already-expired ones, one shared refresh for concurrent callers, and serving still-valid
 * credentials while a refresh is under way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Counts calls and hands out credentials that expire `lifetime` after the fake clock's now.
class CountingProvider final : public CredentialsProvider {
 public:
  CountingProvider(std::atomic<system_clock::time_point>& now, std::chrono::seconds lifetime)
      : now_(now), lifetime_(lifetime) {}
  core::Result<Credentials> provide_credentials() override {
    // The counter rises before the failure check, so failed calls take a number too.
    int n = ++calls;
    if (fail) return core::fail(core::Error::make(core::ErrorKind::Credentials, "source down"));
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    Credentials c{"AK" + std::to_string(n), "S", std::nullopt, std::nullopt};
    // A zero lifetime leaves expires_at empty.
    if (lifetime_.count() > 0) c.expires_at = now_.load() + lifetime_;
    return c;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds delay{0};

 private:
  std::atomic<system_clock::time_point>& now_;
  std::chrono::seconds lifetime_;
};

TEST(CachingProvider, RefreshesOnlyNearExpiry) {
  std::atomic<system_clock::time_point> now{system_clock::time_point{} + 1'000'000s};
  auto inner = std::make_shared<CountingProvider>(now, 3600s);
  // 300 s is the window before expiry in which the cache fetches again.
  CachingProvider cache(inner, [&] { return now.load(); }, 300s);

  EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK1");
  // AK1 expires 3600 s after the start; now is 3000 s in, leaving 600 s, more than the 300 s
  // window.
  now = now.load() + 3000s;  // 600 s left: still fresh
  EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK1");
  // 3301 s in, 299 s remain, so the cache fetches call 2.
  now = now.load() + 301s;  // inside the window: refresh
  EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK2");
  EXPECT_EQ(inner->calls, 2);

  // A failed refresh while the old credentials still hold hands those out; once they have
  // expired the failure shows.
  now = now.load() + 3400s;
  inner->fail = true;
  EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK2");
  // At 7001 s AK2 has expired, so call 4's failure is returned.
  now = now.load() + 300s;
  auto failed = cache.provide_credentials();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "source down");
  inner->fail = false;
  // Call 5 succeeds; failed calls 3 and 4 also took numbers.
  EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK5");
}

TEST(CachingProvider, CredentialsWithoutExpiryAreKept) {
  std::atomic<system_clock::time_point> now{system_clock::time_point{} + 5s};
  auto inner = std::make_shared<CountingProvider>(now, 0s);
  // Without an expiry the first result is cached for good, whatever the clock says.
  CachingProvider cache(inner, [&] { return now.load(); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK1");
  EXPECT_EQ(inner->calls, 1);
}

TEST(CachingProvider, AlreadyExpiredCredentialsAreRefused) {
  std::atomic<system_clock::time_point> now{system_clock::time_point{} + 1'000'000s};
  class Stale final : public CredentialsProvider {
   public:
    core::Result<Credentials> provide_credentials() override {
      // Expires at 999000 s, 1000 s before now; 999000 s after the epoch is 11 days and 13.5
      // hours, 1970-01-12T13:30:00Z.
      return Credentials{"AK", "SECRETSECRET", "TOKEN", system_clock::time_point{} + 999'000s};
    }
  };
  CachingProvider cache(std::make_shared<Stale>(), [&] { return now.load(); });
  auto c = cache.provide_credentials();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), core::ErrorKind::Credentials);
  EXPECT_NE(c.error().message().find("already expired at 1970-01-12T13:30:00Z"), std::string::npos)
      << c.error().message();
}

TEST(CachingProvider, ConcurrentCallersShareOneRefresh) {
  std::atomic<system_clock::time_point> now{system_clock::time_point{} + 1'000'000s};
  auto inner = std::make_shared<CountingProvider>(now, 3600s);
  // The 50 ms delay keeps the first fetch going while the other threads arrive.
  inner->delay = 50ms;
  CachingProvider cache(inner, [&] { return now.load(); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto c = cache.provide_credentials();
      if (c && c->access_key_id == "AK1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(inner->calls, 1);
}

TEST(CachingProvider, StillValidCredentialsServeDuringARefresh) {
  using namespace std::chrono;
  std::atomic<system_clock::time_point> now{system_clock::time_point{} + 1'000'000s};
  // The second fetch blocks until the test lets it go.
  class Gated final : public CredentialsProvider {
   public:
    Gated(std::atomic<system_clock::time_point>& now) : now_(now) {}
    core::Result<Credentials> provide_credentials() override {
      // Only the second fetch blocks: it signals entered, then waits for release.
      if (++calls == 2) {
        entered.set_value();
        release.get_future().wait();
      }
      return Credentials{"AK" + std::to_string(calls.load()), "S", std::nullopt, now_.load() + 3600s};
    }
    std::atomic<int> calls{0};
    std::promise<void> entered, release;

   private:
    std::atomic<system_clock::time_point>& now_;
  };
  auto inner = std::make_shared<Gated>(now);
  CachingProvider cache(inner, [&] { return now.load(); }, 300s);
  EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK1");
  // AK1 expires at 3600 s; 200 s remain, inside the 300 s window but still valid.
  now = now.load() + 3400s;  // inside the window, not yet expired
  std::thread refresher([&] { EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK2"); });
  inner->entered.get_future().wait();
  // Served from the cache while the refresher thread is blocked in call 2.
  EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK1");  // does not wait for the refresh
  inner->release.set_value();
  refresher.join();
  EXPECT_EQ(cache.provide_credentials()->access_key_id, "AK2");
  EXPECT_EQ(inner->calls, 2);
}

TEST(Timestamps, ParseAndFormat) {
  struct Row {
    const char* text;
    const char* utc;
  } rows[] = {
      {"2026-12-12T13:04:05Z", "2026-12-12T13:04:05Z"},
      {"2026-12-12T13:04:05.999999999Z", "2026-12-12T13:04:05Z"},
      {"2026-12-12T13:04:05+01:30", "2026-12-12T11:34:05Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
      {"2024-02-29t00:00:00z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& r : rows) {
    auto t = parse_timestamp(r.text);
    ASSERT_TRUE(t) << r.text;
    EXPECT_EQ(format_timestamp(*t), r.utc) << r.text;
  }
  // Rejected: empty, date only, no zone, 30 February, an empty fraction, hour 25, trailing text
  // and a bare number.
  for (const char* bad : {"", "2026-12-12", "2026-12-12T13:04:05", "2026-02-30T00:00:00Z", "2026-12-12T13:04:05.Z",
                          "2026-12-12T25:00:00Z", "2026-12-12T13:04:05Zjunk", "1700000000"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::edges::aws
