/*
 * Tests build_cost_report with the pinned rates. They check which line items each part of a
 * CostPlan produces and their exact decimal quantities and dollars, plus their notes and display
 * text. They also cover the Total and when it is only a lower bound, phase lookup, the staleness
 * warning fixed at build time and the JSON form. The build helper records a failure when the
 * report cannot be built but still returns an empty report, so the remaining assertions run
 * instead of crashing.
 */
#include "domain/report.hpp"

#include <gtest/gtest.h>

#include "cost_fixtures.hpp"
#include "today.hpp"

namespace tarnwick::domain {
namespace {

using testing::kClass2;
using testing::kFresh;

// This is the reason an image-build item carries, because that phase is never priced.
const std::string kReason =
    "AWS does not publish whether the server-side image build is billed as compute; the build runs a real RozuzED, "
    "so treating it as free would understate the run";

// On an error, the helper fails the expectation with the error's message and returns a report with
// no items.
CostReport build(SizeClass size, const CostPlan& plan, CivilDate today = kFresh, std::string label = "run") {
  auto r = build_cost_report(size, plan, RateTable::pinned(), today, std::move(label));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : CostReport{.label = "", .rates = RateTable::pinned(), .items = {}, .staleness = {}};
}

// Gives an item's dollars as decimal text, or "unpriced" when the amount has no estimate.
std::string usd(const LineItem& i) { return i.amount.estimate() ? i.amount.estimate()->usd.text() : "unpriced"; }

CostPlan measured_hour() {
  CostPlan p;
  p.running = *Duration::measured(3600);
  return p;
}

TEST(CostReport, Class2RunningAnHour) {
  // Class 2 bills 1 vCPU and 2 GB baseline while running, and the plan holds only one measured
  // hour.
  auto r = build(SizeClass::default_class(), measured_hour());
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].phase, CostPhase::Running);
  EXPECT_EQ(r.items[0].line, BillingLine::Vcpu);
  // 3600 seconds times 1 vCPU gives 3600 vCPU-seconds.
  EXPECT_EQ(r.items[0].quantity.text(), "3600");
  // 3600 × 0.0000276944 = 0.0996998400, and the ten decimal places come from the rate's scale.
  EXPECT_EQ(usd(r.items[0]), "0.0996998400");
  EXPECT_EQ(r.items[1].line, BillingLine::Memory);
  // 3600 seconds times 2 GB gives 7200 GB-seconds.
  EXPECT_EQ(r.items[1].quantity.text(), "7200");
  // 7200 × 0.0000036667 = 0.0264002400.
  EXPECT_EQ(usd(r.items[1]), "0.0264002400");
  auto t = r.total();
  EXPECT_FALSE(t.is_lower_bound());
  // The floor is the sum of the two lines: 0.0996998400 + 0.0264002400.
  EXPECT_EQ(t.floor().text(), "0.1261000800");
  // display() rounds to six decimal places and marks the figure as an estimate.
  EXPECT_EQ(t.display(), "~$0.126100 (estimated)");
  // The report is complete because no item is unpriced, and it is fully measured because every
  // duration it holds was measured.
  EXPECT_TRUE(r.complete());
  EXPECT_TRUE(r.fully_measured());
  // A line shows the phase padded to a column, then the quantity and unit, the rounded dollars,
  // and the note in brackets.
  EXPECT_EQ(r.items[0].display(),
            "running        3600 vCPU-seconds          ~$0.099700 (estimated)  [1 vCPU baseline]");
  EXPECT_EQ(r.render(),
            "run — " + kClass2 +
                "\n"
                "dollars are estimates derived from published us-east-1 rates (retrieved 2026-08-07); only Cost "
                "Explorer knows the bill\n"
                "  running        3600 vCPU-seconds          ~$0.099700 (estimated)  [1 vCPU baseline]\n"
                "  running        7200 GB-seconds            ~$0.026400 (estimated)  [2 GB baseline, billed "
                "separately from vCPU]\n"
                "total: ~$0.126100 (estimated)");
}

TEST(CostReport, ImageAddsAnUnpricedBuildAndProjectedStorage) {
  CostPlan p = measured_hour();
  p.image_gb = 2.5;
  auto r = build(SizeClass::default_class(), p);
  // Adding an image gives an image-build item and an image-storage item ahead of the two running
  // items.
  ASSERT_EQ(r.items.size(), 4u);
  const auto& b = r.items[0];
  EXPECT_EQ(b.phase, CostPhase::ImageBuild);
  EXPECT_FALSE(b.line.has_value());
  // The build was not timed, so its quantity is 0, it has no billing line and no duration, and its
  // amount is unpriced.
  EXPECT_EQ(b.quantity.text(), "0");
  EXPECT_EQ(b.unit, "seconds (untimed)");
  EXPECT_FALSE(b.duration.has_value());
  ASSERT_NE(b.amount.unpriced(), nullptr);
  EXPECT_EQ(b.amount.unpriced()->reason, kReason);
  EXPECT_EQ(b.note, "unknown, not zero — see docs/PLATFORM.md, 'Not published'");
  const auto& s = r.items[1];
  EXPECT_EQ(s.phase, CostPhase::ImageStorage);
  EXPECT_EQ(s.line, BillingLine::SnapshotStorage);
  EXPECT_EQ(s.unit, "GB-months");
  EXPECT_EQ(s.note, "2.5 GB held 604800s (projected)");
  // 2.5 GB held 604800 of 2628000 seconds gives 2.5 × 604800 / 2628000 = 0.5753424657… GB-months.
  EXPECT_EQ(s.quantity.text(), "0.5753424657534246575342465753");
  EXPECT_EQ(s.display_quantity(), "0.575342");
  // 0.5753424657… × 0.0811111030 = 0.046666662, carried at the quantity's full scale.
  EXPECT_EQ(usd(s), "0.0466666620000000000000000000");
  EXPECT_EQ(s.duration, Duration::of(Provenance::Projected, Span{604800, 0}));
  // The unpriced build makes the report incomplete, and the projected retention means it is not
  // fully measured.
  EXPECT_FALSE(r.complete());
  EXPECT_FALSE(r.fully_measured());
  auto t = r.total();
  EXPECT_TRUE(t.is_lower_bound());
  // 0.1261000800 from running plus 0.0466666620 from storage. The unpriced build adds nothing to
  // the floor.
  EXPECT_EQ(t.floor().text(), "0.1727667420000000000000000000");
  EXPECT_EQ(t.unpriced_reasons(), std::vector<std::string>{kReason});
  // A lower-bound total says "at least", then gives the count of unpriced items and their phases.
  EXPECT_EQ(t.display(), "at least ~$0.172767 (estimated), plus 1 unpriced (image-build)");
  EXPECT_EQ(r.priced().size(), 3u);
  ASSERT_EQ(r.unpriced().size(), 1u);
  EXPECT_EQ(r.unpriced()[0].phase, CostPhase::ImageBuild);
  EXPECT_EQ(b.display(),
            "image-build    0 seconds (untimed)        unpriced — " + kReason +
                "  [unknown, not zero — see docs/PLATFORM.md, 'Not published']");
}

TEST(CostReport, Class0KeepsTheProductScale) {
  auto r = build(SizeClass::at(0), measured_hour());
  // 3600 seconds × 0.25 vCPU gives 900.00, which keeps the scale of 0.25. display_quantity drops
  // the trailing zeros.
  EXPECT_EQ(r.items[0].quantity.text(), "900.00");
  EXPECT_EQ(r.items[0].display_quantity(), "900");
  // 900.00 × 0.0000276944 gives twelve decimal places, two from the quantity and ten from the
  // rate.
  EXPECT_EQ(usd(r.items[0]), "0.024924960000");
  EXPECT_EQ(r.items[0].note, "0.25 vCPU baseline");
  EXPECT_EQ(r.items[1].note, "0.5 GB baseline, billed separately from vCPU");
}

TEST(CostReport, ShortRetentionBillsTheMinimum) {
  CostPlan p;
  p.image_gb = 2.5;
  p.image_retained = *Duration::measured(3600);
  auto r = build(SizeClass::default_class(), p);
  ASSERT_EQ(r.items.size(), 2u);
  // A hold shorter than the 604800-second minimum is billed as the minimum. The quantity matches
  // the projected case, but the duration records the measured 3600 seconds.
  EXPECT_EQ(r.items[1].note, "2.5 GB held 3600s (measured); billed 7-day minimum retention (604800s) instead");
  EXPECT_EQ(r.items[1].quantity.text(), "0.5753424657534246575342465753");
  EXPECT_EQ(r.items[1].duration, *Duration::measured(3600));
  // A longer hold is billed as held.
  p.image_retained = *Duration::measured(2628000);
  r = build(SizeClass::default_class(), p);
  // 2628000 seconds is one full month, so 2.5 GB gives 2.5 GB-months, and 2.5 × 0.0811111030 =
  // 0.20277775750.
  EXPECT_EQ(r.items[1].quantity.text(), "2.5");
  EXPECT_EQ(usd(r.items[1]), "0.20277775750");
  EXPECT_EQ(r.items[1].note, "2.5 GB held 2628000s (measured)");
}

TEST(CostReport, ImageBuildWithoutImage) {
  CostPlan p;
  // With no image size, a timed build yields only the build item, and it has no storage item.
  p.image_build = *Duration::measured(95.5);
  auto r = build(SizeClass::default_class(), p);
  ASSERT_EQ(r.items.size(), 1u);
  // A timed build shows its unit as plain "seconds" and its measured quantity.
  EXPECT_EQ(r.items[0].unit, "seconds");
  EXPECT_EQ(r.items[0].quantity.text(), "95.5");
  EXPECT_EQ(r.items[0].duration, p.image_build);
  EXPECT_TRUE(r.fully_measured());
  // The single duration is measured, but the build stays unpriced, so the report is fully measured
  // yet incomplete.
  EXPECT_FALSE(r.complete());
}

TEST(CostReport, LaunchAndCycles) {
  CostPlan p;
  p.launched = true;
  auto r = build(SizeClass::default_class(), p);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].phase, CostPhase::Launch);
  EXPECT_EQ(r.items[0].line, BillingLine::SnapshotRead);
  // With no image, a launch reads the class's 2 GB baseline, and 2 × 0.00155 = 0.00310.
  EXPECT_EQ(r.items[0].quantity.text(), "2");
  EXPECT_EQ(usd(r.items[0]), "0.00310");
  EXPECT_EQ(r.items[0].note,
            "1 x 2 GB; 'launch or resume' shares one rate, and which snapshot a launch reads is undocumented");
  EXPECT_FALSE(r.items[0].duration.has_value());
  EXPECT_FALSE(r.fully_measured());  // nothing timed at all

  // A launch with an image reads the image.
  p.image_gb = 0.1;
  r = build(SizeClass::default_class(), p);
  // The image items come first, so the launch is the third item and reads the 0.1 GB image.
  EXPECT_EQ(r.items[2].phase, CostPhase::Launch);
  EXPECT_EQ(r.items[2].quantity.text(), "0.1");

  CostPlan c;
  c.suspend_resume_cycles = 2;
  r = build(SizeClass::default_class(), c);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].phase, CostPhase::Suspend);
  EXPECT_EQ(r.items[0].line, BillingLine::SnapshotWrite);
  // Two cycles that each write 2 GB give 4 GB, and 4 × 0.0038 = 0.0152.
  EXPECT_EQ(r.items[0].quantity.text(), "4");
  EXPECT_EQ(usd(r.items[0]), "0.0152");
  EXPECT_EQ(r.items[0].note, "2 x 2 GB");
  EXPECT_EQ(r.items[1].phase, CostPhase::Resume);
  EXPECT_EQ(r.items[1].quantity.text(), "4");
  // Each resume reads the same 4 GB at the read rate: 4 × 0.00155 = 0.00620.
  EXPECT_EQ(usd(r.items[1]), "0.00620");
  EXPECT_EQ(r.items[1].note, "2 x 2 GB");

  // The snapshot size overrides the class's baseline.
  c.snapshot_gb = 0.75;
  r = build(SizeClass::default_class(), c);
  // 2 cycles × 0.75 GB = 1.50 GB.
  EXPECT_EQ(r.items[0].quantity.text(), "1.50");
  EXPECT_EQ(r.items[0].note, "2 x 0.75 GB");
}

TEST(CostReport, ItemOrderFollowsThePhases) {
  CostPlan p;
  p.image_gb = 1;
  p.image_build = *Duration::measured(10);
  p.launched = true;
  p.running = *Duration::measured(60);
  p.suspended = *Duration::measured(700000);
  p.suspend_resume_cycles = 1;
  auto r = build(SizeClass::default_class(), p);
  std::vector<std::string> phases;
  for (const auto& i : r.items) phases.emplace_back(name(i.phase));
  // Running appears twice, once for the vCPU line and once for the memory line.
  EXPECT_EQ(phases, (std::vector<std::string>{"image-build", "image-storage", "launch", "running", "running",
                                              "suspended", "suspend", "resume"}));
  // The suspended item's note states the class's 2 GB baseline and the measured hold.
  EXPECT_EQ(r.items[5].note, "2 GB held 700000s (measured)");
  EXPECT_FALSE(r.fully_measured());  // the image retention defaults to the projected minimum
}

TEST(CostReport, EmptyPlan) {
  auto r = build(SizeClass::default_class(), CostPlan{});
  EXPECT_TRUE(r.items.empty());
  // An empty plan totals zero. It counts as complete because nothing is unpriced, but it is not
  // fully measured because nothing was timed.
  EXPECT_EQ(r.total().floor().text(), "0");
  EXPECT_EQ(r.total().display(), "~$0.000000 (estimated)");
  EXPECT_TRUE(r.complete());
  EXPECT_FALSE(r.fully_measured());
}

TEST(CostReport, RefusedSizes) {
  CostPlan p;
  // A negative snapshot size is refused before any item is built.
  p.snapshot_gb = -1;
  auto r = build_cost_report(SizeClass::default_class(), p, RateTable::pinned(), kFresh, "run");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("-1 GB is not a quantity that can be priced"));
  // Snapshot first, then image.
  p.image_gb = std::numeric_limits<double>::infinity();
  r = build_cost_report(SizeClass::default_class(), p, RateTable::pinned(), kFresh, "run");
  // The snapshot size is still -1, so its error comes first even though the image size is now
  // infinite.
  EXPECT_TRUE(r.error().message().starts_with("-1 GB"));
  p.snapshot_gb.reset();
  r = build_cost_report(SizeClass::default_class(), p, RateTable::pinned(), kFresh, "run");
  // Once the snapshot size is cleared, the infinite image size is reported.
  EXPECT_TRUE(r.error().message().starts_with("inf GB is not a quantity"));
}

TEST(CostReport, AbsurdSizesAreErrorsNotCrashes) {
  CostPlan p;
  // These values make the products too large for an exact decimal, so the build fails with an
  // InvalidArg error.
  p.snapshot_gb = 1e28;
  p.suspend_resume_cycles = 4000000000u;
  p.suspended = *Duration::projected(1.8e19);
  auto r = build_cost_report(SizeClass::default_class(), p, RateTable::pinned(), kFresh, "run");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArg);
  EXPECT_NE(r.error().message().find("cannot be computed exactly"), std::string::npos) << r.error().message();
}

TEST(CostReport, ByPhase) {
  CostPlan p = measured_hour();
  p.launched = true;
  auto r = build(SizeClass::default_class(), p);
  // by_phase takes the phase's kebab-case name and returns that phase's items in report order.
  auto running = r.by_phase("running");
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->size(), 2u);
  EXPECT_EQ((*running)[1].line, BillingLine::Memory);
  // A valid phase with no items gives an empty list, not an error.
  EXPECT_TRUE(r.by_phase("resume")->empty());
  // Names are case-sensitive, and an unknown name gets an error that lists all seven phases.
  auto bad = r.by_phase("Running");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "\"Running\" is not a cost phase; the phases are image-build, image-storage, launch, running, suspended, "
            "suspend, resume");
  // The bad name is quoted with its quote and newline escaped.
  EXPECT_EQ(r.by_phase("a\"b\n").error().message().substr(0, 9), "\"a\\\"b\\n\" ");
}

TEST(CostReport, UnpricedPhasesSortAndDeduplicate) {
  // Builds a bare unpriced item in the given phase, with no billing line and a zero quantity.
  auto unpriced = [](CostPhase ph) {
    return LineItem{.duration = {}, .unit = "seconds", .note = "", .amount = Unpriced{"r"},
                    .quantity = Decimal(), .line = {}, .phase = ph};
  };
  std::vector<LineItem> items = {unpriced(CostPhase::Suspended), unpriced(CostPhase::Running),
                                 unpriced(CostPhase::Resume),    unpriced(CostPhase::Suspend),
                                 unpriced(CostPhase::ImageStorage), unpriced(CostPhase::ImageBuild),
                                 unpriced(CostPhase::Running)};
  auto t = Total::from_items(items);
  // unpriced_phases sorts the phase names alphabetically and lists each one once, although Running
  // occurs twice in the items.
  EXPECT_EQ(t.unpriced_phases(), (std::vector<std::string>{"image-build", "image-storage", "resume", "running",
                                                           "suspend", "suspended"}));
  // unpriced() keeps all seven items, duplicate included.
  EXPECT_EQ(t.unpriced().size(), 7u);
  // The count is the number of unpriced items (7), while the list shows the six distinct phases.
  EXPECT_EQ(t.display(),
            "at least ~$0.000000 (estimated), plus 7 unpriced (image-build, image-storage, resume, running, suspend, "
            "suspended)");
}

TEST(CostReport, StalenessIsStoredAsOfTheBuildDate) {
  // Staleness is computed from the build date and stored in the report: 90 days gives no warning
  // and 91 days gives one.
  auto fresh = build(SizeClass::default_class(), measured_hour(), CivilDate{2026, 11, 5});
  EXPECT_FALSE(fresh.staleness.has_value());
  EXPECT_EQ(fresh.render().find("WARNING"), std::string::npos);
  auto stale = build(SizeClass::default_class(), measured_hour(), CivilDate{2026, 11, 6});
  ASSERT_TRUE(stale.staleness.has_value());
  // The warning line sits between the rates line and the first item.
  EXPECT_NE(stale.render().find("\nWARNING: rate table for us-east-1 was retrieved 2026-08-07, 91 days ago (stale "
                                "after 90) — re-read https://aws.amazon.com/lambda/pricing/ before trusting these "
                                "figures\n  running "),
            std::string::npos);
  // Built today, the report carries exactly today's warning.
  auto today = testing::today_utc();
  auto now = build(SizeClass::default_class(), measured_hour(), today);
  // A report built with today's date holds the same staleness that the rate table reports for
  // today.
  EXPECT_EQ(now.staleness, RateTable::pinned().staleness(today));
}

TEST(CostReport, DictionaryForm) {
  CostPlan p = measured_hour();
  p.image_gb = 2.5;
  auto r = build(SizeClass::default_class(), p);
  // Keys come out in alphabetical order. Dollars and quantities are strings that keep their full
  // scale, a duration's seconds are a float, and an absent line, duration or staleness is null.
  EXPECT_EQ(
      r.to_json().dump(),
      R"j({"complete":false,"estimated":true,"fullyMeasured":false,"items":[)j"
      R"j({"amount":{"kind":"unpriced","reason":")j" + kReason + R"j("},"duration":null,"line":null,)j"
      R"j("note":"unknown, not zero — see docs/PLATFORM.md, 'Not published'","phase":"image-build","quantity":"0",)j"
      R"j("unit":"seconds (untimed)"},)j"
      R"j({"amount":{"kind":"estimated-usd","usd":"0.0466666620000000000000000000"},)j"
      R"j("duration":{"provenance":"projected","seconds":604800.0},"line":"snapshot-storage",)j"
      R"j("note":"2.5 GB held 604800s (projected)","phase":"image-storage",)j"
      R"j("quantity":"0.5753424657534246575342465753","unit":"GB-months"},)j"
      R"j({"amount":{"kind":"estimated-usd","usd":"0.0996998400"},"duration":{"provenance":"measured","seconds":3600.0},)j"
      R"j("line":"vcpu","note":"1 vCPU baseline","phase":"running","quantity":"3600","unit":"vCPU-seconds"},)j"
      R"j({"amount":{"kind":"estimated-usd","usd":"0.0264002400"},"duration":{"provenance":"measured","seconds":3600.0},)j"
      R"j("line":"memory","note":"2 GB baseline, billed separately from vCPU","phase":"running","quantity":"7200",)j"
      R"j("unit":"GB-seconds"}],"label":"run",)j"
      R"j("rates":{"region":"us-east-1","retrieved":"2026-08-07","sourceUrl":"https://aws.amazon.com/lambda/pricing/"},)j"
      R"j("size":{"baselineMib":2048,"baselineVcpu":1.0,"describe":")j" + kClass2 + R"j(","headroomMib":6144,)j"
      R"j("peakMib":8192,"peakVcpu":4.0},"staleness":null,)j"
      R"j("total":{"isLowerBound":true,"priced":"0.1727667420000000000000000000",)j"
      R"j("render":"at least ~$0.172767 (estimated), plus 1 unpriced (image-build)"}})j");
  // Class 0's float figures.
  auto small = build(SizeClass::at(0), CostPlan{});
  JsonValue small_json = small.to_json();
  const JsonValue* size = small_json.find("size");
  ASSERT_NE(size, nullptr);
  // Class 0's baseline vCPU comes out as the float 0.25.
  EXPECT_EQ(size->dump().substr(0, 38), R"j({"baselineMib":512,"baselineVcpu":0.25)j");
  // This hand-built item shows that a negative amount is written as given and that the tab and
  // quotes in the note are escaped in the JSON.
  auto item = LineItem{.duration = Duration::measured(1.25).value(), .unit = "u", .note = "n\t\"q\"",
                       .amount = EstimatedUsd{Decimal::from_int(-1)}, .quantity = Decimal(), .line = {},
                       .phase = CostPhase::Resume};
  EXPECT_EQ(item.to_json().dump(),
            R"j({"amount":{"kind":"estimated-usd","usd":"-1"},"duration":{"provenance":"measured","seconds":1.25},)j"
            R"j("line":null,"note":"n\t\"q\"","phase":"resume","quantity":"0","unit":"u"})j");
}

}  // namespace
}  // namespace tarnwick::domain
