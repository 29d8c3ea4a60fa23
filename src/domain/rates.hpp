// The pinned rate table and the five size classes every dollar figure derives from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/region.hpp"
#include "domain/decimal.hpp"
#include "domain/duration.hpp"

namespace tarnwick::domain {

// A proleptic Gregorian calendar date.
struct CivilDate {
  std::int16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;

  // Days since 1970-01-01 (negative before).
  std::int64_t day_number() const;
  // The date of a day number (for a clock that reads days since the epoch).
  static CivilDate from_day_number(std::int64_t days);
  // YYYY-MM-DD, the year zero-padded to four digits.
  std::string iso() const;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Constants of the model.
inline constexpr std::uint64_t kSecondsPerMonth = 2628000;  // 730 hours of 3600 s
inline constexpr std::uint64_t kHoursPerMonth = 730;
inline constexpr std::int64_t kStaleAfterDays = 90;
inline constexpr std::string_view kPricingSource = "https://aws.amazon.com/lambda/pricing/";

struct RateTable {
  std::string source;
  core::Region region;
  Span minimum_retention;
  Decimal vcpu_second;
  Decimal gb_second;
  Decimal storage_gb_month;
  Decimal snapshot_read_gb;
  Decimal snapshot_write_gb;
  CivilDate retrieved;

  // The compiled-in prices (us-east-1, read 2026-08-07).
  static RateTable pinned();

  // Facts the table states without storing them.
  static Decimal per_request() { return Decimal(); }
  static constexpr bool bills_vcpu_and_memory_separately = true;
  static constexpr bool free_tier = false;
  static std::optional<std::uint64_t> minimum_billing_increment_sec() { return std::nullopt; }

  // The minimum retention as a projected cost duration.
  Duration minimum_retention_duration() const { return Duration::of(Provenance::Projected, minimum_retention); }
  // Whole seconds + nanoseconds / 10^9 of the minimum retention.
  double minimum_retention_seconds() const;

  // today minus retrieved, in days.
  std::int64_t age_days(const CivilDate& today) const;
  // The warning once the table is more than 90 days old.
  std::optional<std::string> staleness(const CivilDate& today) const;
  // "RateTable(region={}, retrieved={})", both quoted.
  std::string repr() const;
};

// The constants as decimals.
Decimal seconds_per_month();
Decimal hours_per_month();

class SizeClass {
 public:
  static constexpr std::uint8_t kCount = 5;

  // The class at an index 0..4 (an index beyond the table is taken as the last).
  static SizeClass at(std::uint8_t index) { return SizeClass(index < kCount ? index : kCount - 1); }
  static std::array<SizeClass, kCount> all();
  // Index 2: 2048 MiB, 1 vCPU baseline.
  static SizeClass default_class() { return SizeClass(2); }
  // The class whose baseline is exactly `mib`.
  static core::Result<SizeClass> from_baseline_mib(std::uint32_t mib);
  // The smallest class whose baseline covers the request; no request gives the default.
  static core::Result<SizeClass> from_request(std::optional<double> cpus, std::optional<std::uint32_t> memory_mib);

  std::uint8_t index() const noexcept { return index_; }
  double baseline_vcpu() const noexcept;
  double peak_vcpu() const noexcept;
  std::uint32_t baseline_mib() const noexcept;
  std::uint32_t peak_mib() const noexcept;
  double baseline_gb() const noexcept { return baseline_mib() * 0.0009765625; }
  double peak_gb() const noexcept { return peak_mib() * 0.0009765625; }
  std::uint32_t headroom_mib() const noexcept { return peak_mib() > baseline_mib() ? peak_mib() - baseline_mib() : 0; }
  // "{} GB / {} vCPU baseline (billed while running), with a fixed ceiling of {} GB / {}
  // vCPU provisioned from the start (what the guest reports)"; also the text form.
  std::string describe() const;
  // "SizeClass(baseline_mib={})".
  std::string repr() const;

  friend bool operator==(const SizeClass&, const SizeClass&) = default;

 private:
  explicit SizeClass(std::uint8_t index) : index_(index) {}
  std::uint8_t index_;
};

}  // namespace tarnwick::domain
