/*
 * Wraps an inner credentials provider with a per-process cache and converts the timestamps used
 * for expiry times. provide_credentials first checks the cached credentials against the clock plus
 * the refresh window under state_mutex. It then tries refresh_mutex so that one caller at a time
 * asks the inner provider, while others either get unexpired old credentials or wait.
 * parse_timestamp accepts ISO 8601 date-times with a required zone, and format_timestamp writes
 * UTC whole seconds.
 */
#include "edges/aws/provider.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tarnwick::edges::aws {
namespace {

using namespace std::chrono;

// Reads exactly n decimal digits starting at pos; on a short string or a non-digit it returns
// false and leaves out untouched, so "2026" gives 2026.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

WallClock system_wall_clock() {
  return [] { return system_clock::now(); };
}

CachingProvider::CachingProvider(ProviderPtr inner, WallClock clock, std::chrono::seconds refresh_window)
    : inner_(std::move(inner)),
      clock_(std::move(clock)),
      window_(refresh_window),
      cache_([](Cache* inherited) {
        // Each process gets a new Cache with its own unlocked mutexes; only the credentials are
        // carried over from the inherited cache.
        auto cache = std::make_unique<Cache>();
        // A parent's thread may hold its lock for good: take the copy only when it is free.
        if (inherited && inherited->state_mutex.try_lock()) {
          cache->cached = inherited->cached;
          inherited->state_mutex.unlock();
        }
        return cache;
      }) {}

std::optional<Credentials> CachingProvider::fresh(Cache& cache, system_clock::time_point now) {
  std::lock_guard lock(cache.state_mutex);
  if (!cache.cached) return std::nullopt;
  // With a 300 s window and expiry at 12:10:00, a call at 12:04:59 gives 12:09:59, which is
  // earlier, so the cache serves; at 12:05:00 the sum equals the expiry and a refresh follows.
  if (!cache.cached->expires_at || now + window_ < *cache.cached->expires_at) return cache.cached;
  return std::nullopt;
}

core::Result<Credentials> CachingProvider::provide_credentials() {
  Cache& cache = cache_.get();
  if (auto c = fresh(cache, clock_())) return *c;
  // try_to_lock lets a caller that finds a refresh under way return still-valid credentials
  // instead of blocking.
  std::unique_lock refresh(cache.refresh_mutex, std::try_to_lock);
  if (!refresh.owns_lock()) {
    // Another caller is refreshing: credentials that have not yet expired serve meanwhile.
    {
      std::lock_guard lock(cache.state_mutex);
      // This compares against the expiry itself, not now plus the window, so credentials inside
      // the refresh window still serve here.
      if (cache.cached && cache.cached->expires_at && clock_() < *cache.cached->expires_at) return *cache.cached;
    }
    // Nothing usable is cached, so this caller blocks until the refreshing one finishes.
    refresh.lock();
  }
  // Another caller may have refreshed while this one waited for the lock.
  auto now = clock_();
  // After waiting, the other caller's result usually satisfies this check and avoids a second
  // inner call.
  if (auto c = fresh(cache, now)) return *c;

  // Only refresh_mutex is held during the call, so other callers can still read the cache under
  // state_mutex.
  auto got = inner_->provide_credentials();
  // The clock is read again because the inner provider may block for a long time.
  now = clock_();
  std::lock_guard lock(cache.state_mutex);
  if (!got) {
    // The error is not cached, so the next call retries; meanwhile old unexpired credentials are
    // returned.
    if (cache.cached && cache.cached->expires_at && now < *cache.cached->expires_at) return *cache.cached;
    return got;
  }
  if (got->expires_at && *got->expires_at <= now) {
    return core::fail(core::Error::make(
        core::ErrorKind::Credentials,
        fmt::format("the credential source returned credentials that had already expired at {}; check this "
                    "machine's clock and the source's configuration",
                    format_timestamp(*got->expires_at))));
  }
  // The only write to the cache; credentials that were already expired never reach it.
  cache.cached = *got;
  return got;
}

std::optional<system_clock::time_point> parse_timestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The fixed layout YYYY-MM-DD?HH:MM:SS is checked by position; the size test comes before any
  // direct index such as s[4].
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long ns = 0;
    int scale = 0;
    // Digits past the ninth are consumed but ignored; fewer digits are scaled up, so ".123" gives
    // 123 then 123000000 ns.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    // A dot followed by no digit is rejected.
    if (pos == start) return std::nullopt;
    for (; scale < 9; ++scale) ns *= 10;
    frac = nanoseconds(ns);
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the ±HH:MM form is accepted; "+0100" fails the colon test.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    // For "+01:00" the offset is +60 minutes, and subtracting it later turns 13:04:05+01:00 into
    // 12:04:05 UTC.
    offset = minutes(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;  // a time without a zone is ambiguous
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ymd.ok() rejects dates such as a 30th of February; a seconds value of 60 is allowed and rolls
  // into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + frac - offset;
  return time_point_cast<system_clock::duration>(t);
}

std::string format_timestamp(system_clock::time_point t) {
  // floor, unlike a plain cast, rounds times before the epoch down, so the day and time of day
  // stay correct.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace tarnwick::edges::aws
