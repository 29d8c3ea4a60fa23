/*
 * Tests the checked conversion of floating-point seconds into a span of whole seconds plus
 * nanoseconds, the saturating conversion of that span to std::chrono, and the wording of
 * client-side timeout errors. Accepted inputs are checked against their exact second and
 * nanosecond parts. Refused inputs are checked against the error kind, the message with its
 * optional appended note, and the attached source error.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/time_span.hpp"
#include "core/timeout_error.hpp"

namespace tarnwick::core {
namespace {

// Appended verbatim after the fixed refusal text. Passing an empty note, as the Accepts rows and
// the final Refusals checks do, leaves the message ending at "below 2^64".
constexpr std::string_view kNote = ", and a negative one would silently produce a credit on the report";

// The rows expect rounding to the nearest nanosecond rather than truncation: 4e-10 gives 0 and
// 6e-10 gives 1, and 0.9999999999 carries into a whole second with zero nanoseconds.
TEST(SecondsToDuration, Accepts) {
  struct Row {
    double v;
    std::uint64_t secs;
    std::uint32_t nanos;
  } rows[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {1.5, 1, 500'000'000},
      {0.1, 0, 100'000'000},
      {2.000000001, 2, 1},
      {1e-9, 0, 1},
      {4e-10, 0, 0},
      {6e-10, 0, 1},
      {0.9999999999, 1, 0},  // rounds up into the next second
      {std::numeric_limits<double>::denorm_min(), 0, 0},
      {18446744073709549568.0, 18446744073709549568u, 0},  // the largest float below 2^64
      {4503599627370495.5, 4503599627370495u, 500'000'000},
  };
  for (const auto& r : rows) {
    auto got = seconds_to_duration_checked(r.v, "");
    ASSERT_TRUE(got) << r.v;
    EXPECT_EQ(got->seconds, r.secs) << r.v;
    EXPECT_EQ(got->nanos, r.nanos) << r.v;
  }
}

// NaN and positive infinity share the overflow cause with 2^64 itself, while negative infinity
// reports the negative cause, so the sign must be decided before the size.
TEST(SecondsToDuration, Refusals) {
  struct Row {
    double v;
    const char* shown;
    const char* cause;
  } rows[] = {
      {18446744073709551616.0, "1.8446744073709552e19", "value is either too big or NaN"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "value is either too big or NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "value is either too big or NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf", "value is negative"},
      {-0.5, "-0.5", "value is negative"},
      {-1.0, "-1.0", "value is negative"},
      {-1e-300, "-1e-300", "value is negative"},
  };
  for (const auto& r : rows) {
    auto got = seconds_to_duration_checked(r.v, kNote);
    ASSERT_FALSE(got) << r.shown;
    const auto& e = got.error();
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(e.message(), std::string(r.shown) +
                               " seconds is not a duration: it must be finite, non-negative and below 2^64, and a "
                               "negative one would silently produce a credit on the report");
    ASSERT_NE(e.source(), nullptr);
    // The source error's text names only the cause, while the outer message carries the value and
    // the rule.
    EXPECT_EQ(e.source()->text(), std::string("cannot convert float seconds to a duration: ") + r.cause);
  }
  auto plain = seconds_to_duration_checked(18446744073709551616.0, "");
  EXPECT_EQ(plain.error().message(),
            "1.8446744073709552e19 seconds is not a duration: it must be finite, non-negative and below 2^64");
  // The debug form lists kind, wire kind, message and source in that order; an empty wire kind
  // prints as None.
  EXPECT_EQ(plain.error().debug(),
            "Error { kind: InvalidArg, wire_kind: None, message: \"1.8446744073709552e19 seconds is not a duration: "
            "it must be finite, non-negative and below 2^64\", source: Some(SecondsConversionError { kind: "
            "OverflowOrNan }) }");
}

TEST(TimeSpan, ToChronoSaturates) {
  EXPECT_EQ((TimeSpan{2, 5}).to_chrono(), std::chrono::nanoseconds(2'000'000'005));
  // An all-ones seconds count is far beyond what a signed 64-bit nanosecond count holds, so
  // to_chrono must clamp to the maximum instead of wrapping.
  EXPECT_EQ((TimeSpan{~std::uint64_t{0}, 0}).to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_LT((TimeSpan{1, 999'999'999}), (TimeSpan{2, 0}));
}

// The seconds shown are rounded to nearest with ties to even: 2.5 gives 2 and 3.5 gives 4, while
// 299.6 gives 300 and 0.4 gives 0.
TEST(TimeoutError, RoundsToWholeSeconds) {
  const std::string tail =
      "s. This is a client-side deadline: nothing was cancelled, so the resource is in whatever state the service "
      "last reported.";
  struct Row {
    double secs;
    const char* shown;
  } rows[] = {{299.6, "300"}, {1800.0, "1800"}, {0.4, "0"}, {299.4, "299"}, {2.5, "2"}, {3.5, "4"}};
  for (const auto& r : rows) {
    auto e = timeout_error("image x did not become usable (last state CREATING)", std::chrono::duration<double>(r.secs));
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    // Timeout errors arise on the client, so they carry no wire kind and no source error.
    EXPECT_FALSE(e.wire_kind());
    EXPECT_EQ(e.source(), nullptr);
    EXPECT_EQ(e.message(), "image x did not become usable (last state CREATING) within " + std::string(r.shown) + tail)
        << r.secs;
  }
  // Any chrono duration is accepted: 1500 ms is 1.5 s, a tie that goes to the even 2.
  EXPECT_EQ(timeout_error("w", std::chrono::milliseconds(1500)).message(), "w within 2" + tail);
}

}  // namespace
}  // namespace tarnwick::core
