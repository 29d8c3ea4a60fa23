/*
 * Supplies the compiled-in rate table, date arithmetic for its staleness check, and the five size
 * classes read from a fixed row table. SizeClass stores only an index into kRows, so every
 * accessor is a lookup. from_request and from_baseline_mib search all() in index order, and
 * RateTable::staleness compares the day numbers of today and the retrieval date.
 */
#include "domain/rates.hpp"

#include <chrono>
#include <cmath>
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/text.hpp"

namespace tarnwick::domain {
namespace {

struct Row {
  double baseline_vcpu, peak_vcpu;
  std::uint32_t baseline_mib, peak_mib;
};
// Rows are in increasing baseline order, which from_request relies on to return the smallest class
// that covers a request.
constexpr Row kRows[SizeClass::kCount] = {
    {0.25, 1, 512, 2048}, {0.5, 2, 1024, 4096}, {1, 4, 2048, 8192}, {2, 8, 4096, 16384}, {4, 16, 8192, 32768},
};

Decimal rate(std::string_view text) { return *Decimal::parse(text); }

}  // namespace

std::int64_t CivilDate::day_number() const {
  using namespace std::chrono;
  // Converts through std::chrono's sys_days, whose count is days since 1970-01-01; from_day_number
  // is its inverse.
  auto ymd = year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  return sys_days{ymd}.time_since_epoch().count();
}

CivilDate CivilDate::from_day_number(std::int64_t days) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return CivilDate{static_cast<std::int16_t>(static_cast<int>(ymd.year())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

std::string CivilDate::iso() const {
  // A negative year gets its sign before the padded magnitude, so year -44 prints as -0044.
  if (year < 0) return fmt::format("-{:04}-{:02}-{:02}", -static_cast<int>(year), month, day);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

RateTable RateTable::pinned() {
  return RateTable{
      .source = std::string(kPricingSource),
      .region = core::Region(core::Region::Listed::UsEast1),
      .minimum_retention = Span{604800, 0},
      .vcpu_second = rate("0.0000276944"),
      .gb_second = rate("0.0000036667"),
      .storage_gb_month = rate("0.0811111030"),
      .snapshot_read_gb = rate("0.00155"),
      .snapshot_write_gb = rate("0.0038"),
      .retrieved = CivilDate{2026, 8, 7},
  };
}

double RateTable::minimum_retention_seconds() const {
  // For example, a Span of {1, 500000000} gives 1.5.
  return static_cast<double>(minimum_retention.seconds) + static_cast<double>(minimum_retention.nanos) / 1e9;
}

// The result is negative when today precedes the retrieval date.
std::int64_t RateTable::age_days(const CivilDate& today) const { return today.day_number() - retrieved.day_number(); }

std::optional<std::string> RateTable::staleness(const CivilDate& today) const {
  std::int64_t age = age_days(today);
  // No warning is given at exactly kStaleAfterDays; the first comes a day later, and a negative
  // age never warns.
  if (age <= kStaleAfterDays) return std::nullopt;
  return fmt::format("rate table for {} was retrieved {}, {} days ago (stale after {}) — re-read {} before trusting "
                     "these figures",
                     region.name(), retrieved.iso(), age, kStaleAfterDays, source);
}

std::string RateTable::repr() const {
  return fmt::format("RateTable(region={}, retrieved={})", core::quoted(region.name()), core::quoted(retrieved.iso()));
}

Decimal seconds_per_month() { return Decimal::from_uint(kSecondsPerMonth); }
Decimal hours_per_month() { return Decimal::from_uint(kHoursPerMonth); }

std::array<SizeClass, SizeClass::kCount> SizeClass::all() {
  return {SizeClass(0), SizeClass(1), SizeClass(2), SizeClass(3), SizeClass(4)};
}

double SizeClass::baseline_vcpu() const noexcept { return kRows[index_].baseline_vcpu; }
double SizeClass::peak_vcpu() const noexcept { return kRows[index_].peak_vcpu; }
std::uint32_t SizeClass::baseline_mib() const noexcept { return kRows[index_].baseline_mib; }
std::uint32_t SizeClass::peak_mib() const noexcept { return kRows[index_].peak_mib; }

std::string SizeClass::describe() const {
  return fmt::format(
      "{} GB / {} vCPU baseline (billed while running), with a fixed ceiling of {} GB / {} vCPU provisioned from "
      "the start (what the guest reports)",
      core::float_plain(baseline_gb()), core::float_plain(baseline_vcpu()), core::float_plain(peak_gb()),
      core::float_plain(peak_vcpu()));
}

std::string SizeClass::repr() const { return fmt::format("SizeClass(baseline_mib={})", baseline_mib()); }

// Only an exact baseline matches, so 1000 is refused rather than rounded up to 1024.
core::Result<SizeClass> SizeClass::from_baseline_mib(std::uint32_t mib) {
  for (auto c : all())
    if (c.baseline_mib() == mib) return c;
  return core::fail(core::Error::invalid_arg(fmt::format(
      "minimumMemoryInMiB={} is not a documented size class baseline. The field selects a class, it does not size "
      "a VM; pass one of {} MiB. See docs/PLATFORM.md, '`minimumMemoryInMiB` selects a *baseline*, and the guest "
      "reports the *peak*'.",
      mib, "512, 1024, 2048, 4096, 8192")));
}

core::Result<SizeClass> SizeClass::from_request(std::optional<double> cpus, std::optional<std::uint32_t> memory_mib) {
  // Malformed CPU counts are refused before anything else. An absent or zero value for either
  // field counts as no request, and with neither the default class is returned.
  if (cpus && (std::isnan(*cpus) || std::isinf(*cpus) || *cpus < 0)) {
    return core::fail(core::Error::invalid_arg(
        fmt::format("a CPU request must be a finite non-negative number of vCPUs, not {}", core::float_plain(*cpus))));
  }
  bool want_cpu = cpus && *cpus > 0;
  bool want_mem = memory_mib && *memory_mib != 0;
  if (!want_cpu && !want_mem) return default_class();
  // The first class that meets every requested bound wins. For 0.3 vCPU with 4096 MiB, index 0 is
  // skipped on CPU and indexes 1 and 2 on memory, so index 3 is returned.
  for (auto c : all()) {
    if (want_cpu && !(c.baseline_vcpu() >= *cpus)) continue;
    if (want_mem && !(c.baseline_mib() >= *memory_mib)) continue;
    return c;
  }
  // The refusal names only the parts that were asked for, as in "32 vCPU / 9000 MiB", and
  // describes the largest class as the limit.
  std::string asked;
  if (want_cpu) asked = fmt::format("{} vCPU", core::float_plain(*cpus));
  if (want_mem) asked += fmt::format("{}{} MiB", asked.empty() ? "" : " / ", *memory_mib);
  return core::fail(core::Error::invalid_arg(
      fmt::format("a request for {} is more than the largest size class covers: {}. Size classes are chosen by "
                  "baseline; reduce the request or run the task elsewhere.",
                  asked, at(4).describe())));
}

}  // namespace tarnwick::domain
