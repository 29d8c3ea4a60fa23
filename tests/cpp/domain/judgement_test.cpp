/*
 * Tests budget verdicts and the suspend-versus-run residency comparison against the pinned rate
 * table, on a date for which that table is fresh. Budget::check parses a dollar ceiling and a
 * breach judgement, compares them with a cost report's total, and renders prose and JSON that
 * change when some phase is unpriced. ResidencyComparison::compare prices one hold both ways,
 * derives the ratio, per-cycle cost and break-even hold, and either renders the result or explains
 * why it cannot.
 */
#include "domain/judgement.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/text.hpp"
#include "cost_fixtures.hpp"

namespace tarnwick::domain {
namespace {

using testing::kClass2;
using testing::kFresh;

// Prices one measured hour of running in the default size class. with_image adds a 30-second image
// build, which the tests expect to stay unpriced and so to turn the total into a lower bound.
CostReport hour_of_class2(bool with_image) {
  CostPlan p;
  p.running = *Duration::measured(3600);
  if (with_image) p.image_build = *Duration::measured(30);
  return *build_cost_report(SizeClass::default_class(), p, RateTable::pinned(), kFresh, "run");
}

// Unwraps a verdict, recording the error message as a failure and continuing with a default
// verdict.
BudgetVerdict verdict(const CostReport& r, std::string_view max, std::string_view on) {
  auto v = Budget::check(r, max, on);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
  return v ? *v : BudgetVerdict{};
}

TEST(Budget, WithinAndBreachedExactTotal) {
  auto r = hour_of_class2(false);
  auto within = verdict(r, "1.50", "warn");
  EXPECT_FALSE(within.breached());
  EXPECT_EQ(within.render(), "budget: the estimated total $0.126100 is within --max-cost $1.50");
  EXPECT_EQ(verdict(r, "1.5", "warn").render(), "budget: the estimated total $0.126100 is within --max-cost $1.5");
  EXPECT_EQ(within.to_json().dump(),
            R"({"basis":"exact","breached":false,"maxUsd":"1.50","onBreach":"warn","overageAtLeastUsd":null})");
  EXPECT_EQ(within.basis(), "exact");
  EXPECT_FALSE(within.overage().has_value());

  // The breach judgement changes only aborts() and the onBreach JSON field; the rendered prose
  // stays the same.
  for (auto on : {"warn", "abort"}) {
    auto over = verdict(r, "0.10", on);
    EXPECT_TRUE(over.breached());
    EXPECT_EQ(over.aborts(), std::string_view(on) == "abort");
    EXPECT_EQ(over.overage()->text(), "0.0261000800");
    EXPECT_EQ(over.render(), "budget: the estimated total $0.126100 exceeds --max-cost $0.100000 by $0.026100");
    EXPECT_EQ(over.to_json().dump(), std::string(R"({"basis":"exact","breached":true,"maxUsd":"0.10","onBreach":")") +
                                         on + R"(","overageAtLeastUsd":"0.026100"})");
  }
  // A floor equal to the ceiling is within it.
  EXPECT_FALSE(verdict(r, "0.12610008000", "abort").breached());
  // A zero ceiling, signed or not, is breached by any positive total.
  EXPECT_TRUE(verdict(r, "0", "abort").breached());
  EXPECT_TRUE(verdict(r, "-0", "abort").breached());
}

// With the image build unpriced, the total is only a floor. The basis becomes lower-bound, the
// overage becomes an "at least" figure, and even a within verdict warns that the true figure is
// larger.
TEST(Budget, LowerBoundTotal) {
  auto r = hour_of_class2(true);
  auto over = verdict(r, "0.10", "warn");
  EXPECT_TRUE(over.is_lower_bound());
  EXPECT_EQ(over.basis(), "lower-bound");
  EXPECT_EQ(over.unpriced_phases, std::vector<std::string>{"image-build"});
  EXPECT_EQ(over.render(),
            "budget: the priced-floor total $0.126100 exceeds --max-cost $0.100000 by at least $0.026100, and 1 "
            "line(s) are unpriced (image-build), so the true figure is larger by an unknown margin");
  EXPECT_EQ(verdict(r, "2", "warn").render(),
            "budget: the priced floor $0.126100 is within --max-cost $2, but that floor is a lower bound, and 1 "
            "line(s) are unpriced (image-build), so the true figure is larger by an unknown margin");
}

// The ceiling is trimmed of surrounding whitespace, including non-ASCII spaces and newlines, and
// may use an exponent, a plus sign, underscores or a bare leading point. Each refusal quotes the
// raw input.
TEST(Budget, Ceilings) {
  auto r = hour_of_class2(false);
  EXPECT_EQ(verdict(r, "  2 ", "warn").max_usd.text(), "2");
  EXPECT_EQ(verdict(r, "\u00a0\u30002.50\n", "warn").max_usd.text(), "2.50");
  EXPECT_EQ(verdict(r, "1e2", "warn").max_usd.text(), "100");
  EXPECT_EQ(verdict(r, "+1_000", "warn").max_usd.text(), "1000");
  EXPECT_EQ(verdict(r, ".5", "warn").max_usd.text(), "0.5");
  for (std::string bad : {"$2", "two", "", "   ", "1,50", "1e", "\"x\""}) {
    auto v = Budget::check(r, bad, "warn");
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(v.error().message(), core::quoted(bad) +
                                       " is not a dollar figure: money arithmetic here is decimal end to end, so the "
                                       "value must read as a plain decimal like 1.50");
    EXPECT_NE(v.error().source(), nullptr);
  }
  auto negative = Budget::check(r, " -0.01", "warn");
  ASSERT_FALSE(negative.has_value());
  // The negative refusal repeats the raw input after the colon, leading space included.
  EXPECT_EQ(negative.error().message(), "a budget cannot be negative:  -0.01");
  // The judgement must be exactly warn or abort: no trimming, no case folding and no default.
  for (std::string bad : {"Warn", "WARN", " warn", "", "stop"}) {
    auto v = Budget::check(r, "1", bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message(),
              core::quoted(bad) +
                  " is not a judgement on a breach: it's \"warn\" or \"abort\", and there is no default, because a "
                  "breach of a lower-bound total has already been exceeded by an unknown margin");
  }
  // The ceiling is checked before the judgement.
  EXPECT_TRUE(Budget::check(r, "x", "Warn").error().message().starts_with("\"x\" is not a dollar figure"));
}

TEST(Residency, Class2ForAnHour) {
  auto c = ResidencyComparison::compare(SizeClass::default_class(), 3600, 1, RateTable::pinned(), kFresh);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->running().label, "left running");
  EXPECT_EQ(c->running().total().floor().text(), "0.1261000800");
  EXPECT_EQ(c->suspended().label, "suspended");
  const auto& items = c->suspended().items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].note, "2 GB held 3600s (projected); billed 7-day minimum retention (604800s) instead");
  EXPECT_EQ(items[0].quantity.text(), "0.4602739726027397260273972603");
  EXPECT_EQ(items[0].amount.estimate()->usd.text(), "0.0373333296000000000000000000");
  EXPECT_EQ(items[1].amount.estimate()->usd.text(), "0.0076");
  EXPECT_EQ(items[2].amount.estimate()->usd.text(), "0.00310");
  EXPECT_EQ(c->hold(), Duration::of(Provenance::Projected, Span{3600, 0}));
  EXPECT_EQ(c->ratio().text(), "2.6252621055026757920192149245");
  EXPECT_EQ(c->per_cycle()->text(), "0.01070");
  EXPECT_EQ(c->break_even_seconds()->text(), "1371.2916483478836809621706188");
  EXPECT_EQ(*c->render(), kClass2 +
                              " held 3600s (projected)\n"
                              "  running:   ~$0.126100 (estimated)\n"
                              "  suspended: ~$0.048033 (estimated) (1 cycle(s) included)\n"
                              "  ratio:     2.6x cheaper suspended\n"
                              "  per cycle: ~$0.010700 (estimated) — break-even hold 1371s, so avoid churn rather "
                              "than residency");
  // When rendering succeeds, display shows exactly the rendered text.
  EXPECT_EQ(c->display(), *c->render());
}

TEST(Residency, BreakEvenPastTheMinimumRetention) {
  // With cheap running and a dear snapshot read, a cycle pays back only past the minimum
  // retention, where storage is billed for the actual span.
  auto rates = RateTable::pinned();
  rates.vcpu_second = *Decimal::parse("0.0000001");
  rates.gb_second = *Decimal::parse("0.00000001");
  rates.snapshot_read_gb = *Decimal::parse("0.5");
  auto c = ResidencyComparison::compare(SizeClass::default_class(), 60, 3, rates, kFresh);
  ASSERT_TRUE(c.has_value());
  auto even = c->break_even_seconds();
  ASSERT_TRUE(even.has_value());
  // r = 0.00000012; s = 0.162222206 / 2628000; per_cycle = 2 * 0.5038 = 1.0076.
  auto s = *Decimal::parse("0.162222206")->div(Decimal::from_uint(2628000));
  auto expected = *Decimal::parse("1.0076")->div(*Decimal::parse("0.00000012")->sub(s));
  EXPECT_EQ(even->text(), expected.text());
  EXPECT_GT(*even, Decimal::from_uint(604800));
  // Three cycles were requested, and the rendering reports all of them.
  EXPECT_NE(c->render()->find("(3 cycle(s) included)"), std::string::npos);
}

TEST(Residency, Refusals) {
  auto c = ResidencyComparison::compare(SizeClass::default_class(), -5, 1, RateTable::pinned(), kFresh);
  ASSERT_FALSE(c.has_value());
  // The refusal shows -5 as -5.0, so negative holds fail in the duration conversion before any
  // pricing.
  EXPECT_EQ(c.error().message(),
            "-5.0 seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one would "
            "silently produce a credit on the report");
  EXPECT_FALSE(ResidencyComparison::compare(SizeClass::default_class(), NAN, 1, RateTable::pinned(), kFresh));
}

TEST(Residency, UnrenderableComparisonsShowTheirReason) {
  // Rates that make the break-even a division by zero.
  auto rates = RateTable::pinned();
  rates.vcpu_second = Decimal();
  rates.gb_second = Decimal();
  // Size class 0 with a zero hold and zero cycles still compares, and the ratio comes out 0. Only
  // rendering fails, because it needs the break-even.
  auto c = ResidencyComparison::compare(SizeClass::at(0), 0, 0, rates, kFresh);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ratio().text(), "0");
  ASSERT_FALSE(c->render().has_value());
  // display falls back to render's error message in angle brackets instead of failing.
  EXPECT_EQ(c->display(), "<unrenderable comparison: " + c->render().error().message() + ">");
  EXPECT_NE(c->display().find("division by zero"), std::string::npos) << c->display();
}

}  // namespace
}  // namespace tarnwick::domain
