/*
 * Tests how run_plan and estimate_plan turn optional durations, an image size, a retention, a
 * cycle count, a snapshot size and an optional launch flag into a CostPlan. They cover when a
 * launch is inferred and the order in which estimate_plan checks its seconds. The last test pins
 * the repr texts of domain values and of a report built from one measured hour of running.
 */
#include "domain/plans.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "domain/judgement.hpp"

namespace tarnwick::domain {
namespace {

TEST(Plans, RunPlanInfersTheLaunch) {
  auto hour = *Duration::measured(3600);
  auto zero = *Duration::measured(0);
  // A positive running time on its own implies a launch, and a zero running time does not.
  EXPECT_TRUE(run_plan(hour, {}, {}, {}, {}, 0, {}, {}).launched);
  EXPECT_FALSE(run_plan(zero, {}, {}, {}, {}, 0, {}, {}).launched);
  // Suspended time alone implies no launch.
  EXPECT_FALSE(run_plan({}, hour, {}, {}, {}, 0, {}, {}).launched);  // only suspended, no image
  // An image size of 0.0 does not imply a launch, but a size of 2.5 GB does.
  EXPECT_FALSE(run_plan({}, {}, {}, 0.0, {}, 0, {}, {}).launched);
  EXPECT_TRUE(run_plan({}, {}, {}, 2.5, {}, 0, {}, {}).launched);
  // An explicit false overrides the launch that the running time and image would imply, and an
  // explicit true launches a plan that holds nothing else.
  EXPECT_FALSE(run_plan(hour, {}, {}, 2.5, {}, 0, {}, false).launched);
  EXPECT_TRUE(run_plan({}, {}, {}, {}, {}, 0, {}, true).launched);
  // The arguments are, in order: running, suspended, image build, image GB, image retention,
  // suspend/resume cycles, snapshot GB and launched. The asserts below show each value lands
  // unchanged in its field.
  auto p = run_plan(hour, zero, hour, 1.0, zero, 3, 0.5, {});
  EXPECT_EQ(p.running, hour);
  EXPECT_EQ(p.suspended, zero);
  EXPECT_EQ(p.image_build, hour);
  EXPECT_EQ(p.image_retained, zero);
  EXPECT_EQ(p.suspend_resume_cycles, 3u);
  EXPECT_EQ(p.snapshot_gb, 0.5);
}

TEST(Plans, EstimatePlan) {
  auto empty = estimate_plan(0, 0, {}, {}, 0, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->running || empty->suspended || empty->image_retained || empty->image_build);
  EXPECT_FALSE(empty->launched);

  auto p = estimate_plan(3600, 60, 2.0, 0.0, 1, {}, {});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->running, Duration::of(Provenance::Projected, Span{3600, 0}));
  EXPECT_EQ(p->suspended, Duration::of(Provenance::Projected, Span{60, 0}));
  EXPECT_EQ(p->image_retained, Duration::of(Provenance::Projected, Span{0, 0}));  // zero is a projected zero
  EXPECT_TRUE(p->launched);
  EXPECT_TRUE(estimate_plan(0, 0, 2.0, {}, 0, {}, {})->launched);
  EXPECT_FALSE(estimate_plan(0, 0, 0.0, {}, 0, {}, {})->launched);
  // Negative zero gives a plan with no running value rather than an error.
  EXPECT_FALSE(estimate_plan(-0.0, 0, {}, {}, 0, {}, {})->running.has_value());

  const std::string tail =
      " seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one would "
      "silently produce a credit on the report";
  // The rejected value is printed with a decimal point, so -1 shows as "-1.0", and NaN is named as
  // such.
  EXPECT_EQ(estimate_plan(-1, 0, {}, {}, 0, {}, {}).error().message(), "-1.0" + tail);
  EXPECT_EQ(estimate_plan(std::nan(""), 0, {}, {}, 0, {}, {}).error().message(), "NaN" + tail);
  // Running is checked before suspended, suspended before the retention.
  EXPECT_EQ(estimate_plan(-2, -3, {}, -4.0, 0, {}, {}).error().message(), "-2.0" + tail);
  EXPECT_EQ(estimate_plan(0, -3, {}, -4.0, 0, {}, {}).error().message(), "-3.0" + tail);
  EXPECT_EQ(estimate_plan(0, 0, {}, -4.0, 0, {}, {}).error().message(), "-4.0" + tail);
}

TEST(Reprs, Texts) {
  EXPECT_EQ(Duration::measured(3600)->repr(), "Duration(seconds=3600, provenance=\"measured\")");
  EXPECT_EQ(Duration::projected(1.5)->repr(), "Duration(seconds=1.5, provenance=\"projected\")");
  EXPECT_EQ(EstimatedUsd{*Decimal::parse("0.0000125")}.repr(), "EstimatedUsd(amount=\"0.0000125\")");
  EXPECT_EQ(EstimatedUsd{*Decimal::parse("0.0000125")}.display_amount(), "0.000012");  // a tie, to even
  EXPECT_EQ(Unpriced{"no \"rate\""}.repr(), "Unpriced(reason=\"no \\\"rate\\\"\")");
  EXPECT_EQ(Amount(Unpriced{"x"}).repr(), "Amount(kind=\"unpriced\")");
  EXPECT_EQ(RateTable::pinned().repr(), "RateTable(region=\"us-east-1\", retrieved=\"2026-08-07\")");
  EXPECT_EQ(SizeClass::default_class().repr(), "SizeClass(baseline_mib=2048)");

  CostPlan plan;
  plan.running = *Duration::measured(3600);
  auto report = *build_cost_report(SizeClass::default_class(), plan, RateTable::pinned(), CivilDate{2026, 9, 1}, "r\"1");
  EXPECT_EQ(report.repr(), "CostReport(label=\"r\\\"1\", complete=true, fully_measured=true)");
  EXPECT_EQ(report.items[0].repr(), "LineItem(phase=\"running\", unit=\"vCPU-seconds\", amount=\"estimated-usd\")");
  EXPECT_EQ(report.total().repr(), "Total(floor=0.1261000800, is_lower_bound=false)");
  // The report's 0.1261 exceeds the 0.10 limit, so the verdict is breached, and the "abort" action
  // makes it abort.
  auto verdict = *Budget::check(report, "0.10", "abort");
  EXPECT_EQ(verdict.repr(), "BudgetVerdict(basis=\"exact\", breached=true, aborts=true)");
}

}  // namespace
}  // namespace tarnwick::domain
