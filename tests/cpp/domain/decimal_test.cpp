/*
 * Tests a fixed-point decimal type that holds a 96-bit magnitude with up to 28 fractional digits,
 * together with the USD formatting, float-to-decimal size conversion and second-based durations
 * built on it. Parsing keeps the scale as written. Arithmetic keeps exact scales where they fit
 * and otherwise drops fractional digits, rounding half to even. Failures come back as typed parse,
 * overflow or division-by-zero errors, which checked() and the conversion helpers turn into
 * InvalidArg errors.
 */
#include "domain/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "domain/duration.hpp"
#include "domain/money.hpp"

namespace tarnwick::domain {
namespace {

// Parses a test literal, recording a failure instead of aborting so the test continues with a zero
// value.
Decimal dec(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Decimal();
}

// Signs, leading zeros and single underscores between digits are dropped from the text, and a bare
// leading or trailing point is accepted. Negative zero prints without its sign but keeps its
// written scale, as -0.00 gives 0.00.
TEST(Decimal, ParseKeepsTheWrittenScale) {
  struct Row {
    const char* in;
    const char* text;
    std::uint32_t scale;
  } rows[] = {
      {"0.0000276944", "0.0000276944", 10}, {"0.0811111030", "0.0811111030", 10}, {"1.50", "1.50", 2},
      {"+7", "7", 0},                       {"-0.5", "-0.5", 1},                 {".5", "0.5", 1},
      {"5.", "5", 0},                       {"1_000.25", "1000.25", 2},          {"-0", "0", 0},
      {"-0.00", "0.00", 2},                 {"007", "7", 0},
      {"79228162514264337593543950335", "79228162514264337593543950335", 0},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001", 28},
      // Zeros beyond what the type holds carry no value and may go.
      {"1.00000000000000000000000000000000", "1.0000000000000000000000000000", 28},
  };
  for (const auto& r : rows) {
    auto d = Decimal::parse(r.in);
    ASSERT_TRUE(d.has_value()) << r.in;
    EXPECT_EQ(d->text(), r.text) << r.in;
    EXPECT_EQ(d->scale(), r.scale) << r.in;
  }
  EXPECT_FALSE(Decimal::parse("-0")->is_negative());
}

// Refused inputs: empty or sign-only text, currency signs, exponents (which only parse_scientific
// accepts), spaces, underscores not between two digits, one past the largest magnitude, and a
// nonzero 29th fractional digit.
TEST(Decimal, ParseRefusals) {
  for (const char* bad : {"", "+", "-", ".", "$1", "two", "1.2.3", "1e2", "1 000", "_1", "1_", "1__0", "1._5",
                          "79228162514264337593543950336", "0.00000000000000000000000000001"}) {
    auto d = Decimal::parse(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().kind, DecimalError::Kind::Parse) << bad;
  }
}

// The mantissa keeps its written scale, shifted by the exponent: 1.50e1 gives 15.0 and 15E-4 gives
// 0.0015. A missing mantissa or exponent is a parse error, as is any exponent that pushes the
// value past 96 bits or 28 places.
TEST(Decimal, Scientific) {
  EXPECT_EQ(Decimal::parse_scientific("1e2")->text(), "100");
  EXPECT_EQ(Decimal::parse_scientific("1.50e1")->text(), "15.0");
  EXPECT_EQ(Decimal::parse_scientific("15E-4")->text(), "0.0015");
  EXPECT_EQ(Decimal::parse_scientific("-2.5e+0")->text(), "-2.5");
  EXPECT_FALSE(Decimal::parse_scientific("1e").has_value());
  EXPECT_FALSE(Decimal::parse_scientific("e5").has_value());
  EXPECT_FALSE(Decimal::parse_scientific("1e29").has_value());  // beyond 96 bits
  EXPECT_FALSE(Decimal::parse_scientific("1e-29").has_value());
  EXPECT_FALSE(Decimal::parse_scientific("1e99999999999").has_value());
}

// Equality and ordering compare values, so 1.50 equals 1.5, while identical() also compares the
// scale. normalized() strips trailing zeros all the way down to a plain 0.
TEST(Decimal, NormaliseAndCompare) {
  EXPECT_EQ(dec("0.500").normalized().text(), "0.5");
  EXPECT_EQ(dec("7200.0").normalized().text(), "7200");
  EXPECT_EQ(dec("0.000").normalized().text(), "0");
  EXPECT_EQ(dec("1.50"), dec("1.5"));
  EXPECT_FALSE(dec("1.50").identical(dec("1.5")));
  EXPECT_LT(dec("-2"), dec("-1.99"));
  EXPECT_LT(dec("-0.1"), dec("0"));
  EXPECT_GT(dec("0.1261000800"), dec("0.10"));
  EXPECT_EQ(dec("0.1261000800") <=> dec("0.12610008"), std::strong_ordering::equal);
  EXPECT_LT(dec("79228162514264337593543950334"), dec("79228162514264337593543950335"));
}

// Ties go to the even digit: 2.345 to two places gives 2.34 and 2.355 gives 2.36, but 2.3451 lies
// past the tie and rounds up. Asking for more places than present leaves the value unchanged, and
// -0.04 rounds to an unsigned 0.0.
TEST(Decimal, RoundingIsHalfToEven) {
  struct Row {
    const char* in;
    std::uint32_t dp;
    const char* out;
  } rows[] = {
      {"2.345", 2, "2.34"},  {"2.355", 2, "2.36"},  {"2.3451", 2, "2.35"}, {"-2.345", 2, "-2.34"},
      {"-2.355", 2, "-2.36"}, {"0.5", 0, "0"},       {"1.5", 0, "2"},       {"2.5", 0, "2"},
      {"2.625", 1, "2.6"},   {"2.65", 1, "2.6"},    {"2.75", 1, "2.8"},    {"1.5", 3, "1.5"},
      {"-0.04", 1, "0.0"},   {"0.9999996", 6, "1.000000"},
  };
  for (const auto& r : rows) EXPECT_EQ(dec(r.in).round_dp(r.dp).text(), r.out) << r.in << " @" << r.dp;
}

// A sum takes the larger of the two scales, so 0.00155 plus 0.0038 gives 0.00535, and a zero
// result is never negative.
TEST(Decimal, AdditionIsExactAtTheLargerScale) {
  EXPECT_EQ(dec("0.0996998400").add(dec("0.0264002400"))->text(), "0.1261000800");
  EXPECT_EQ(dec("0.00155").add(dec("0.0038"))->text(), "0.00535");
  EXPECT_EQ(dec("1.5").sub(dec("2.25"))->text(), "-0.75");
  EXPECT_EQ(dec("-1.5").add(dec("1.50"))->text(), "0.00");
  EXPECT_FALSE(dec("-1.5").add(dec("1.50"))->is_negative());
  // The whole part fits but the fraction must give way: rounded half to even.
  EXPECT_EQ(dec("1000000000000000000000000000.4").add(dec("0.05"))->text(), "1000000000000000000000000000.4");
  // The exact sums are ...000.45 and ...000.55; neither fits at two places, so both round at one
  // place to the even digit, giving .4 and .6.
  EXPECT_EQ(dec("1000000000000000000000000000.5").add(dec("0.05"))->text(), "1000000000000000000000000000.6");
  // Rounding up to 2^96 would not fit: one more digit goes.
  EXPECT_EQ(dec("79228162514264337593543950.335").add(dec("0.0005"))->text(), "79228162514264337593543950.34");
  // The exact sum ...033.51 does not fit at two places, so the hundredths go and the result keeps
  // .5.
  EXPECT_EQ(dec("7922816251426433759354395033.5").add(dec("0.01"))->text(), "7922816251426433759354395033.5");
  // A whole part beyond 2^96 - 1 has no fraction left to give up, so the sum is an Overflow error
  // rather than a rounded result.
  auto over = dec("79228162514264337593543950335").add(dec("1"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, DecimalError::Kind::Overflow);
  EXPECT_FALSE(dec("-79228162514264337593543950335").sub(dec("1")).has_value());
}

// A product's scale is the sum of the operand scales: 0.25 (scale 2) times 3600 (scale 0) gives
// 900.00, and multiplying by 0.0 yields a non-negative zero at scale 2.
TEST(Decimal, ProductsKeepTheSumOfScales) {
  EXPECT_EQ(dec("0.25").mul(dec("3600"))->text(), "900.00");
  EXPECT_EQ(dec("900.00").mul(dec("0.0000276944"))->text(), "0.024924960000");
  EXPECT_EQ(dec("-1.5").mul(dec("2"))->text(), "-3.0");
  EXPECT_EQ(dec("-1.5").mul(dec("0.0"))->text(), "0.00");
  // More than 28 places: cut back to 28, half to even at the last kept digit.
  EXPECT_EQ(dec("0.5753424657534246575342465753").mul(dec("0.0811111030"))->text(),
            "0.0466666620000000000000000000");
  // 1e-14 times 5e-15 is exactly 5e-29, a tie at the 28th place that rounds to the even 0. With
  // 1.5e-28 the tie rounds up to 2.
  EXPECT_EQ(dec("0.00000000000001").mul(dec("0.000000000000005"))->text(), "0.0000000000000000000000000000");
  EXPECT_EQ(dec("0.00000000000001").mul(dec("0.000000000000015"))->text(), "0.0000000000000000000000000002");
  // More than 96 bits: fractional digits go first.
  EXPECT_EQ(dec("7922816251426433759354395033.5").mul(dec("2"))->text(), "15845632502852867518708790067");
  auto over = dec("79228162514264337593543950335").mul(dec("1.1"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, DecimalError::Kind::Overflow);
}

// Quotients take as many places as fit in 28 digits and 96 bits, round the last one, then drop
// trailing zeros. So 2/3 ends in 7, 10/3 still carries 28 places after its whole digit, and
// 7.50/2.5 gives a plain 3.
TEST(Decimal, DivisionGoesToTheLargestScaleThatFits) {
  EXPECT_EQ(dec("1512000.0").div(dec("2628000"))->text(), "0.5753424657534246575342465753");
  EXPECT_EQ(dec("1").div(dec("3"))->text(), "0.3333333333333333333333333333");
  EXPECT_EQ(dec("2").div(dec("3"))->text(), "0.6666666666666666666666666667");
  EXPECT_EQ(dec("10").div(dec("3"))->text(), "3.3333333333333333333333333333");
  EXPECT_EQ(dec("7.50").div(dec("2.5"))->text(), "3");  // trailing zeros removed
  EXPECT_EQ(dec("-1").div(dec("8"))->text(), "-0.125");
  EXPECT_EQ(dec("0").div(dec("-8"))->text(), "0");
  // Dividing the largest magnitude by 0.5 doubles it past 96 bits and is refused, while dividing
  // it by 1 returns it unchanged.
  EXPECT_EQ(dec("79228162514264337593543950335").div(dec("0.5")).has_value(), false);
  EXPECT_EQ(dec("79228162514264337593543950335").div(dec("1"))->text(), "79228162514264337593543950335");
  // A zero divisor is refused at any written scale.
  auto zero = dec("1").div(dec("0.00"));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, DecimalError::Kind::DivisionByZero);
}

TEST(Decimal, FailuresBecomeInvalidArgErrorsWithTheirCause) {
  // checked() names the subject and the decimal cause in its message and keeps the decimal error
  // as the source.
  auto r = checked(dec("79228162514264337593543950335").mul(dec("2")), "the storage amount");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArg);
  EXPECT_TRUE(r.error().message().starts_with("the storage amount cannot be computed exactly: multiplication overflows"))
      << r.error().message();
  ASSERT_NE(r.error().source(), nullptr);
}

TEST(Decimal, ToDouble) {
  // Conversion goes to the nearest double, so digits beyond double precision are lost.
  EXPECT_EQ(dec("1371.2916483478836809621706188").to_double(), 1371.2916483478837);
  EXPECT_EQ(dec("0.1").to_double(), 0.1);
  EXPECT_EQ(dec("-2.50").to_double(), -2.5);
}


TEST(Money, FormatUsd) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"0", "0.000000"},         {"0.999999", "0.999999"}, {"0.9999996", "1.000000"}, {"1", "1.00"},
              {"2.345", "2.34"},         {"2.355", "2.36"},        {"-0.5", "-0.500000"},     {"12.5", "12.50"},
              {"0.1261000800", "0.126100"}, {"-1", "-1.00"},        {"-0.0000001", "0.000000"},
              {"79228162514264337593543950335", "79228162514264337593543950335.00"}};
  for (const auto& r : rows) EXPECT_EQ(format_usd(dec(r.in)), r.out) << r.in;
  // An estimate is shown with a tilde and an "(estimated)" suffix, and an unpriced amount shows
  // its reason.
  EXPECT_EQ(EstimatedUsd{dec("0.1261000800")}.display(), "~$0.126100 (estimated)");
  EXPECT_EQ(EstimatedUsd{dec("12.5")}.display(), "~$12.50 (estimated)");
  EXPECT_EQ(Amount(Unpriced{"no rate"}).display(), "unpriced — no rate");
  EXPECT_EQ(Amount(Unpriced{"no rate"}).kind(), "unpriced");
  EXPECT_EQ(Amount(EstimatedUsd{dec("1")}).kind(), "estimated-usd");
}

TEST(Money, DecimalFromGb) {
  // The double 0.1 is expected to arrive as exactly 0.1 at scale 1, not as the long expansion of
  // its binary value.
  EXPECT_TRUE(decimal_from_gb(0.1)->identical(dec("0.1")));
  EXPECT_EQ(decimal_from_gb(-0.0)->text(), "0");
  EXPECT_EQ(decimal_from_gb(2.0)->text(), "2");
  EXPECT_EQ(decimal_from_gb(1e-7)->text(), "0.0000001");
  // Negative, infinite and NaN sizes are refused by a rule check alone, so no source error is
  // attached.
  for (auto [v, first] : {std::pair{-1.0, "-1"}, {INFINITY, "inf"}, {std::nan(""), "NaN"}}) {
    auto e = decimal_from_gb(v);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(e.error().message(),
              std::string(first) +
                  " GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative "
                  "one would render as a credit on the report");
    EXPECT_EQ(e.error().source(), nullptr);
  }
  // Finite sizes whose digits exceed 96 bits or 28 places are refused with the decimal failure as
  // the source.
  for (auto [v, first] : {std::pair{1e30, "1000000000000000000000000000000"}, {1e-30, "0.000000000000000000000000000001"}}) {
    auto e = decimal_from_gb(v);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(),
              std::string(first) +
                  " GB cannot be represented exactly in decimal, and money arithmetic here is decimal end to end so "
                  "that a figure can be reconciled against the rate table");
    EXPECT_NE(e.error().source(), nullptr);
  }
}

// Nanoseconds are rounded to nearest with ties to even. 0.0009765625 is exactly 976562.5 ns and
// gives 976562. The next sum is exactly 2929687.5 ns, whose tie goes up to the even 2929688.
TEST(Durations, FromSeconds) {
  EXPECT_EQ(*duration_from_seconds(1.5), (Span{1, 500000000}));
  EXPECT_EQ(*duration_from_seconds(0.0), (Span{0, 0}));
  EXPECT_EQ(*duration_from_seconds(-0.0), (Span{0, 0}));
  EXPECT_EQ(*duration_from_seconds(1e-9), (Span{0, 1}));
  EXPECT_EQ(*duration_from_seconds(0.9999999999), (Span{1, 0}));
  EXPECT_EQ(*duration_from_seconds(2.5e-9), (Span{0, 3}));  // the double sits just above 2.5 ns
  EXPECT_EQ(*duration_from_seconds(0.0009765625), (Span{0, 976562}));  // an exact tie: to even
  EXPECT_EQ(*duration_from_seconds(3.0009765625 - 3 + 0.001953125), (Span{0, 2929688}));
  EXPECT_EQ(*duration_from_seconds(18446744073709549568.0), (Span{18446744073709549568ull, 0}));
  struct Row {
    double v;
    const char* first;
    const char* cause;
  } refused[] = {
      {-1.0, "-1.0", "negative"},
      {-0.5, "-0.5", "negative"},
      {18446744073709551616.0, "1.8446744073709552e19", "too big"},
      {std::nan(""), "NaN", "too big"},
      {INFINITY, "inf", "too big"},
  };
  for (const auto& r : refused) {
    auto e = duration_from_seconds(r.v);
    ASSERT_FALSE(e.has_value()) << r.first;
    EXPECT_EQ(e.error().kind(), core::ErrorKind::InvalidArg);
    EXPECT_EQ(e.error().message(),
              std::string(r.first) + " seconds is not a duration: it must be finite, non-negative and below 2^64");
    ASSERT_NE(e.error().source(), nullptr);
    // The source text is matched only for the cause word, not in full.
    EXPECT_NE(e.error().source()->text().find(r.cause), std::string::npos) << e.error().source()->text();
  }
}

// Measured and projected durations differ in provenance and display label. decimal_seconds prints
// all nine nanosecond digits of the largest span, and both constructors refuse negatives with the
// note about credits.
TEST(Durations, CostDurations) {
  auto d = Duration::measured(12.25);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->display(), "12.25s (measured)");
  EXPECT_TRUE(d->is_measured());
  EXPECT_EQ(Duration::projected(604800)->display(), "604800s (projected)");
  EXPECT_EQ(Duration::projected(3600)->decimal_seconds().text(), "3600");
  EXPECT_EQ(Duration::projected(1.5)->decimal_seconds().text(), "1.5");
  EXPECT_EQ(Duration::projected(90.25)->seconds_float(), 90.25);
  EXPECT_EQ(Duration::of(Provenance::Measured, Span{18446744073709551615ull, 999999999}).decimal_seconds().text(),
            "18446744073709551615.999999999");
  for (auto make : {&Duration::measured, &Duration::projected}) {
    auto e = make(-1.0);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(),
              "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one "
              "would silently produce a credit on the report");
  }
  EXPECT_EQ(name(Provenance::Measured), "measured");
  EXPECT_EQ(name(Provenance::Projected), "projected");
}

// Zero, signed or not, maps to an empty optional and a positive value to a projected duration,
// while negative or NaN input is refused outright.
TEST(Durations, SecondsToOptionalDuration) {
  EXPECT_FALSE(seconds_to_duration(0.0)->has_value());
  EXPECT_FALSE(seconds_to_duration(-0.0)->has_value());
  auto d = seconds_to_duration(2.0);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ((*d)->provenance(), Provenance::Projected);
  EXPECT_FALSE(seconds_to_duration(-1.0).has_value());
  EXPECT_FALSE(seconds_to_duration(std::nan("")).has_value());
}

}  // namespace
}  // namespace tarnwick::domain
