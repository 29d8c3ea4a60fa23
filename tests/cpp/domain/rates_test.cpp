/*
 * Tests the pinned rate table: each rate keeps the decimal scale it was written with, and the
 * table reports its age and a staleness warning relative to a given date. They also check
 * CivilDate's day-number conversions and the five size classes. A class can be chosen from an
 * exact baseline or from a CPU and memory request, and the tests pin the error texts for
 * baselines, requests and CPU values that are refused.
 */
#include "domain/rates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "today.hpp"

namespace tarnwick::domain {
namespace {

const std::string kSource = "https://aws.amazon.com/lambda/pricing/";

TEST(RateTable, PinnedRatesKeepTheirScale) {
  auto t = RateTable::pinned();
  EXPECT_EQ(t.region.name(), "us-east-1");
  EXPECT_EQ(t.source, kSource);
  // text() keeps every digit as written, trailing zeros included, so the scale of each rate
  // survives into the products computed from it.
  EXPECT_EQ(t.vcpu_second.text(), "0.0000276944");
  EXPECT_EQ(t.gb_second.text(), "0.0000036667");
  EXPECT_EQ(t.storage_gb_month.text(), "0.0811111030");
  EXPECT_EQ(t.snapshot_read_gb.text(), "0.00155");
  EXPECT_EQ(t.snapshot_write_gb.text(), "0.0038");
  // The per-request rate is zero.
  EXPECT_EQ(RateTable::per_request().text(), "0");
  // The minimum retention is 604800 seconds as a Span with no fractional part, and
  // minimum_retention_seconds gives the same value as a double.
  EXPECT_EQ(t.minimum_retention, (Span{604800, 0}));
  EXPECT_EQ(t.minimum_retention_seconds(), 604800.0);
  EXPECT_EQ(t.retrieved.iso(), "2026-08-07");
  // No minimum billing increment is set.
  EXPECT_FALSE(RateTable::minimum_billing_increment_sec().has_value());
  EXPECT_TRUE(RateTable::bills_vcpu_and_memory_separately);
  EXPECT_FALSE(RateTable::free_tier);
  // 2628000 seconds is 730 hours of 3600 seconds, the month used to turn seconds into GB-months.
  EXPECT_EQ(seconds_per_month().text(), "2628000");
  EXPECT_EQ(hours_per_month().text(), "730");
}

// Builds the exact warning text expected for a table that is the given number of days old.
std::string warning(std::int64_t age) {
  return "rate table for us-east-1 was retrieved 2026-08-07, " + std::to_string(age) +
         " days ago (stale after 90) — re-read " + kSource + " before trusting these figures";
}

TEST(RateTable, Staleness) {
  auto t = RateTable::pinned();
  // An age of exactly 90 days is not yet stale, and the warning appears only from day 91.
  EXPECT_EQ(t.age_days(CivilDate{2026, 11, 5}), 90);
  EXPECT_FALSE(t.staleness(CivilDate{2026, 11, 5}).has_value());
  EXPECT_EQ(t.staleness(CivilDate{2026, 11, 6}), warning(91));
  // A date before the retrieval gives a negative age and no warning.
  EXPECT_EQ(t.age_days(CivilDate{2026, 8, 1}), -6);
  EXPECT_FALSE(t.staleness(CivilDate{2026, 8, 1}).has_value());
  // The two years add up to 365 + 366 = 731 days, because one leap day lies between them.
  EXPECT_EQ(t.age_days(CivilDate{2028, 8, 7}), 731);  // across a leap day
  // iso() pads the year to four digits.
  EXPECT_EQ((CivilDate{7, 3, 4}).iso(), "0007-03-04");
  // Day number 0 is the Unix epoch, and -1 is the day before it. The round trip through day_number
  // returns the same date.
  EXPECT_EQ(CivilDate::from_day_number(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(CivilDate::from_day_number((CivilDate{2026, 8, 7}).day_number()), (CivilDate{2026, 8, 7}));
  EXPECT_EQ(CivilDate::from_day_number(-1), (CivilDate{1969, 12, 31}));
}

TEST(RateTable, StalenessAsOfToday) {
  // The expectation follows the calendar, so it stays right as the pinned table ages.
  auto today = testing::today_utc();
  using namespace std::chrono;
  // The age is computed with std::chrono's calendar types rather than CivilDate, so the test
  // checks age_days against an independent count.
  auto age = (sys_days{year{today.year} / today.month / today.day} - sys_days{2026y / August / 7d}).count();
  auto t = RateTable::pinned();
  EXPECT_EQ(t.age_days(today), age);
  // The expectation branches on the age, so the test holds on either side of the 90-day limit.
  if (age > 90)
    EXPECT_EQ(t.staleness(today), warning(age));
  else
    EXPECT_FALSE(t.staleness(today).has_value());
}

TEST(SizeClass, Table) {
  // In each row, the peak vCPU and peak MiB are four times the baseline, and the GB figures are
  // the MiB figures divided by 1024.
  struct Row {
    double bv, pv;
    std::uint32_t bm, pm;
    double bg, pg;
  } rows[] = {{0.25, 1, 512, 2048, 0.5, 2},  {0.5, 2, 1024, 4096, 1, 4},     {1, 4, 2048, 8192, 2, 8},
              {2, 8, 4096, 16384, 4, 16},    {4, 16, 8192, 32768, 8, 32}};
  auto all = SizeClass::all();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(all[i].baseline_vcpu(), rows[i].bv);
    EXPECT_EQ(all[i].peak_vcpu(), rows[i].pv);
    EXPECT_EQ(all[i].baseline_mib(), rows[i].bm);
    EXPECT_EQ(all[i].peak_mib(), rows[i].pm);
    EXPECT_EQ(all[i].baseline_gb(), rows[i].bg);
    EXPECT_EQ(all[i].peak_gb(), rows[i].pg);
    // Headroom is peak minus baseline, for example 8192 - 2048 = 6144 MiB for class 2.
    EXPECT_EQ(all[i].headroom_mib(), rows[i].pm - rows[i].bm);
  }
  // The default class is index 2: 1 vCPU and 2048 MiB baseline.
  EXPECT_EQ(SizeClass::default_class(), all[2]);
  EXPECT_EQ(all[0].describe(),
            "0.5 GB / 0.25 vCPU baseline (billed while running), with a fixed ceiling of 2 GB / 1 vCPU provisioned "
            "from the start (what the guest reports)");
  EXPECT_TRUE(SizeClass::default_class().describe().starts_with("2 GB / 1 vCPU baseline"));
}

TEST(SizeClass, FromBaselineMib) {
  EXPECT_EQ(SizeClass::from_baseline_mib(2048)->index(), 2);
  EXPECT_EQ(SizeClass::from_baseline_mib(8192)->index(), 4);
  EXPECT_EQ(SizeClass::from_baseline_mib(512)->index(), 0);
  // 2000 is not an exact baseline, 32768 is a peak rather than a baseline, and 0 matches no class,
  // so each is refused as InvalidArg.
  for (std::uint32_t bad : {2000u, 32768u, 0u}) {
    auto e = SizeClass::from_baseline_mib(bad);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(e.error().message(),
              "minimumMemoryInMiB=" + std::to_string(bad) +
                  " is not a documented size class baseline. The field selects a class, it does not size a VM; "
                  "pass one of 512, 1024, 2048, 4096, 8192 MiB. See docs/PLATFORM.md, '`minimumMemoryInMiB` "
                  "selects a *baseline*, and the guest reports the *peak*'.");
  }
}

TEST(SizeClass, FromRequest) {
  using O = std::optional<double>;
  using M = std::optional<std::uint32_t>;
  // An absent or zero value, including -0.0, asks for nothing, and such a request gets the default
  // class 2. Otherwise the result is the smallest class whose baseline covers both the CPU and the
  // memory request. For example, 0.3 vCPU gives class 1 (0.5 vCPU), and 600 MiB gives class 1
  // (1024 MiB). A zero CPU request next to 600 MiB therefore gives class 1, not the default.
  struct Row {
    O cpus;
    M mib;
    int index;
  } rows[] = {
      {O{}, M{}, 2},     {O{0.0}, M{}, 2},     {O{}, M{0}, 2},     {O{-0.0}, M{}, 2},   {O{0.3}, M{}, 1},
      {O{1.0}, M{4096}, 3}, {O{}, M{8192}, 4}, {O{0.1}, M{}, 0},   {O{}, M{1}, 0},      {O{4.0}, M{}, 4},
      {O{0.0}, M{600}, 1},
  };
  for (const auto& r : rows) {
    auto c = SizeClass::from_request(r.cpus, r.mib);
    ASSERT_TRUE(c.has_value());
    // For the failure message, an absent CPU value prints as -99 and absent memory as 0.
    EXPECT_EQ(c->index(), r.index) << (r.cpus ? *r.cpus : -99) << " " << (r.mib ? *r.mib : 0);
  }
  std::string largest = SizeClass::at(4).describe();
  // Builds the expected refusal for an oversized request. The text names what was requested and
  // describes the largest class.
  auto too_big = [&](O cpus, M mib, std::string first) {
    auto e = SizeClass::from_request(cpus, mib);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "a request for " + first + " is more than the largest size class covers: " +
                                       largest +
                                       ". Size classes are chosen by baseline; reduce the request or run the task "
                                       "elsewhere.");
  };
  too_big(O{4.5}, M{}, "4.5 vCPU");
  // When both values are given, the message joins them as "5 vCPU / 9000 MiB".
  too_big(O{5.0}, M{9000}, "5 vCPU / 9000 MiB");
  too_big(O{}, M{9000}, "9000 MiB");
  // Negative, NaN and infinite CPU values are refused before any class is looked up, and each is
  // printed as -1, NaN or inf.
  for (auto [v, text] : {std::pair{-1.0, "-1"}, {std::nan(""), "NaN"}, {INFINITY, "inf"}}) {
    auto e = SizeClass::from_request(v, M{});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), std::string("a CPU request must be a finite non-negative number of vCPUs, not ") + text);
  }
}

}  // namespace
}  // namespace tarnwick::domain
