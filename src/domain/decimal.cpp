/*
 * Implements the exact decimal on Big, a 384-bit fixed-width integer that holds every intermediate
 * without loss. Addition aligns the mantissas and multiplication multiplies them in Big. fit then
 * drops the fewest fractional digits, rounding half to even through div_round_half_even, until the
 * mantissa is under 2^96. Division instead searches downward from scale 28. Parsing builds the
 * mantissa digit by digit in Big and refuses, never rounds, what cannot be kept exactly. The
 * private constructor clears the sign of a zero mantissa, so the comparison, which decides on sign
 * first, never orders a zero below another zero.
 */
#include "domain/decimal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace tarnwick::domain {
namespace {

using u128 = unsigned __int128;
constexpr u128 kMantissaLimit = u128(1) << 96;

// A fixed-width unsigned integer wide enough for every intermediate: a 96-bit mantissa
// scaled by up to 10^56, or the product of two mantissas scaled by 10^28.
struct Big {
  // Limbs are little-endian, so limb[0] is the lowest and a 64-bit temporary holds a limb product
  // plus its carry.
  static constexpr int kLimbs = 12;  // 384 bits
  std::array<std::uint32_t, kLimbs> limb{};

  static Big of(u128 v) {
    Big b;
    for (int i = 0; i < 4; ++i) b.limb[i] = static_cast<std::uint32_t>(v >> (32 * i));
    return b;
  }
  bool is_zero() const {
    for (auto l : limb)
      if (l) return false;
    return true;
  }
  bool fits96() const {
    for (int i = 3; i < kLimbs; ++i)
      if (limb[i]) return false;
    return true;
  }
  u128 low128() const {
    u128 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 32) | limb[i];
    return v;
  }
  void mul_small(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& l : limb) {
      std::uint64_t t = std::uint64_t(l) * m + carry;
      l = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  // Multiplies by 10^9 per step, the largest power of ten below 2^32, then by the leftover power.
  // For example, n = 20 gives two steps of 10^9 and one of 100.
  void mul_pow10(std::uint32_t n) {
    while (n >= 9) {
      mul_small(1000000000u);
      n -= 9;
    }
    static constexpr std::uint32_t p[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (n) mul_small(p[n]);
  }
  // Divides in place by a small divisor; answers the remainder.
  std::uint32_t div_small(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      std::uint64_t cur = (rem << 32) | limb[i];
      limb[i] = static_cast<std::uint32_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint32_t>(rem);
  }
  void add(const Big& o) {
    std::uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      std::uint64_t t = std::uint64_t(limb[i]) + o.limb[i] + carry;
      limb[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  // Requires *this >= o.
  void sub(const Big& o) {
    std::int64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      std::int64_t t = std::int64_t(limb[i]) - o.limb[i] - borrow;
      borrow = t < 0;
      limb[i] = static_cast<std::uint32_t>(t + (borrow << 32));
    }
  }
  void inc() { add(of(1)); }
  int bit_length() const {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (limb[i]) return 32 * i + (32 - __builtin_clz(limb[i]));
    return 0;
  }
  bool bit(int i) const { return (limb[i / 32] >> (i % 32)) & 1; }
  void shl1() {
    for (int i = kLimbs - 1; i > 0; --i) limb[i] = (limb[i] << 1) | (limb[i - 1] >> 31);
    limb[0] <<= 1;
  }
  bool is_odd() const { return limb[0] & 1; }
  friend std::strong_ordering operator<=>(const Big& a, const Big& b) {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (a.limb[i] != b.limb[i]) return a.limb[i] <=> b.limb[i];
    return std::strong_ordering::equal;
  }
  friend bool operator==(const Big&, const Big&) = default;

  // The j loop stops at limb 11, so only the low 384 bits of the product are formed; two mantissas
  // below 2^96 give less than 2^192. Zero limbs of a are skipped.
  static Big mul(const Big& a, const Big& b) {
    Big r;
    for (int i = 0; i < kLimbs; ++i) {
      std::uint64_t carry = 0;
      if (!a.limb[i]) continue;
      for (int j = 0; i + j < kLimbs; ++j) {
        std::uint64_t t = std::uint64_t(a.limb[i]) * b.limb[j] + r.limb[i + j] + carry;
        r.limb[i + j] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
      }
    }
    return r;
  }
};

// Quotient of n / d rounded half to even; d is not zero.
Big div_round_half_even(const Big& n, const Big& d) {
  // Binary long division: bring down one bit of n per step into r, and subtract d whenever r
  // reaches it, setting that quotient bit.
  Big q, r;
  for (int i = n.bit_length() - 1; i >= 0; --i) {
    r.shl1();
    r.limb[0] |= n.bit(i) ? 1u : 0u;
    q.shl1();
    if (r >= d) {
      r.sub(d);
      q.limb[0] |= 1;
    }
  }
  // Rounds by comparing twice the remainder with d: above half rounds up, and exactly half rounds
  // up only for an odd q. 25/10 gives q 2, r 5, 2r = d with q even, so 2; 35/10 gives 3, odd, so
  // 4.
  Big twice = r;
  twice.shl1();
  auto c = twice <=> d;
  if (c > 0 || (c == 0 && q.is_odd())) q.inc();
  return q;
}

Big pow10(std::uint32_t n) {
  Big b = Big::of(1);
  b.mul_pow10(n);
  return b;
}

DecimalError overflow(std::string text) { return {DecimalError::Kind::Overflow, std::move(text)}; }
DecimalError parse_error(std::string text) { return {DecimalError::Kind::Parse, std::move(text)}; }

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  char buf[48];
  int n = 0;
  while (v) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out(n, '0');
  for (int i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  return out;
}

}  // namespace

// An exact value m / 10^scale (any size, any scale up to 56) brought into range: as few
// fractional digits dropped as needed, rounded half to even; overflow when even the whole
// part does not fit.
static DecimalResult fit(bool negative, const Big& m, std::uint32_t scale, std::string_view op) {
  // A scale above 28 forces at least scale - 28 digits off, and k then grows by one. Each
  // candidate divides the original m, so rounding happens once. A mantissa of 2^96 at scale 1
  // fails at k = 0 and fits at k = 1 with scale 0. If even k = scale does not fit, only whole
  // digits remain, which is an overflow.
  std::uint32_t k = scale > Decimal::kMaxScale ? scale - Decimal::kMaxScale : 0;
  for (; k <= scale; ++k) {
    Big q = k == 0 ? m : div_round_half_even(m, pow10(k));
    if (q.fits96()) return Decimal::from_parts(negative, q.low128(), scale - k);
  }
  return std::unexpected(overflow(fmt::format("{} overflows: the result's whole part needs more than 96 bits", op)));
}

std::shared_ptr<const core::ErrorSource> DecimalError::as_source() const {
  const char* kind_name = kind == Kind::Parse ? "Parse" : kind == Kind::Overflow ? "Overflow" : "DivisionByZero";
  return core::text_source(text, fmt::format("DecimalError {{ kind: {}, text: \"{}\" }}", kind_name, text));
}

Decimal Decimal::from_int(std::int64_t v) {
  // Negating INT64_MIN overflows, so the magnitude is formed as -(v + 1) + 1 in 128 bits: v =
  // -2^63 gives 2^63 - 1, then 2^63.
  u128 m = v < 0 ? u128(-(v + 1)) + 1 : u128(v);
  return Decimal(v < 0, m, 0);
}

Decimal Decimal::from_uint(std::uint64_t v) { return Decimal(false, v, 0); }

DecimalResult Decimal::from_parts(bool negative, u128 mantissa, std::uint32_t scale) {
  if (mantissa >= kMantissaLimit) return std::unexpected(overflow("the mantissa needs more than 96 bits"));
  if (scale > kMaxScale) return std::unexpected(overflow("the scale is above 28"));
  return Decimal(negative, mantissa, scale);
}

DecimalResult Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string whole, frac;
  bool point = false, any_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      (point ? frac : whole) += c;
      any_digit = true;
    } else if (c == '.') {
      if (point) return std::unexpected(parse_error("invalid decimal: more than one decimal point"));
      point = true;
    } else if (c == '_') {
      // Neighbours are checked in the raw text, so 1__2, _1 and 1_ fail while 1_000 passes; 1_.5
      // fails because a point is not a digit.
      bool digit_before = i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9';
      bool digit_after = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
      if (!digit_before || !digit_after)
        return std::unexpected(parse_error("invalid decimal: an underscore must stand between two digits"));
    } else {
      return std::unexpected(parse_error(fmt::format("invalid decimal: unexpected character at byte {}", i)));
    }
  }
  if (!any_digit) return std::unexpected(parse_error(text.empty() ? "invalid decimal: empty text" : "invalid decimal: no digits"));
  // Fractional digits beyond what the type holds may go only when they are zeros, and so
  // may trailing fractional zeros that would make the mantissa too wide.
  while (frac.size() > kMaxScale && frac.back() == '0') frac.pop_back();
  if (frac.size() > kMaxScale)
    return std::unexpected(parse_error("invalid decimal: more than 28 fractional digits cannot be kept exactly"));
  std::size_t lead = whole.find_first_not_of('0');
  whole = lead == std::string::npos ? "" : whole.substr(lead);
  // Leading zeros were stripped, so 30 or more whole digits means at least 10^29, which is above
  // 2^96 and refused before building.
  if (whole.size() > 29) return std::unexpected(parse_error("invalid decimal: the number is too large for a 96-bit mantissa"));
  auto value = [&] {
    Big m;
    for (char c : whole + frac) {
      m.mul_small(10);
      m.add(Big::of(static_cast<u128>(c - '0')));
    }
    return m;
  };
  Big m = value();
  // Dropping a trailing fractional zero divides the mantissa by ten without changing the value, so
  // zeros go one at a time until it fits; a nonzero last digit stops this.
  while (!m.fits96() && !frac.empty() && frac.back() == '0') {
    frac.pop_back();
    m = value();
  }
  if (!m.fits96()) return std::unexpected(parse_error("invalid decimal: the number is too large for a 96-bit mantissa"));
  return Decimal(negative, m.low128(), static_cast<std::uint32_t>(frac.size()));
}

DecimalResult Decimal::parse_scientific(std::string_view text) {
  auto e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::unexpected(parse_error("invalid scientific decimal: no exponent"));
  auto base = parse(text.substr(0, e));
  if (!base) return base;
  std::string_view exp = text.substr(e + 1);
  bool exp_negative = false;
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    exp_negative = exp.front() == '-';
    exp.remove_prefix(1);
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), n);
  if (exp.empty() || ec != std::errc() || end != exp.data() + exp.size())
    return std::unexpected(parse_error("invalid scientific decimal: the exponent must be a whole number"));
  if (n > 100) return std::unexpected(parse_error("invalid scientific decimal: the exponent is out of range"));
  Big m = Big::of(base->mantissa_);
  // A positive exponent lowers the scale. 1.5e3 is 15 at scale 1, giving scale -2, so the mantissa
  // is multiplied by 100 into 1500 at scale 0.
  std::int64_t scale = static_cast<std::int64_t>(base->scale_) + (exp_negative ? std::int64_t(n) : -std::int64_t(n));
  if (scale < 0) {
    m.mul_pow10(static_cast<std::uint32_t>(-scale));
    scale = 0;
  }
  // Trailing zeros beyond the type's scale carry no value.
  while (scale > kMaxScale && !m.is_zero()) {
    // Trailing digits go only while the scale is above 28 and division by ten is exact. 100e-30
    // becomes 1 at scale 28, while 1e-30 stops at once and is refused below.
    Big q = m;
    if (q.div_small(10) != 0) break;
    m = q;
    --scale;
  }
  if (m.is_zero() && scale > kMaxScale) scale = kMaxScale;
  if (scale > kMaxScale)
    return std::unexpected(parse_error("invalid scientific decimal: more than 28 fractional digits cannot be kept exactly"));
  if (!m.fits96()) return std::unexpected(parse_error("invalid scientific decimal: the number is too large for a 96-bit mantissa"));
  return Decimal(base->negative_, m.low128(), static_cast<std::uint32_t>(scale));
}

static DecimalResult add_signed(const Decimal& a, bool a_neg, const Decimal& b, bool b_neg, std::string_view op) {
  // Both mantissas are brought to the larger scale so they count the same unit. This is exact,
  // since a factor of at most 10^28 leaves the product far under 384 bits.
  std::uint32_t s = std::max(a.scale(), b.scale());
  Big x = Big::of(a.mantissa()), y = Big::of(b.mantissa());
  x.mul_pow10(s - a.scale());
  y.mul_pow10(s - b.scale());
  if (a_neg == b_neg) {
    x.add(y);
    return fit(a_neg, x, s, op);
  }
  // Opposite signs subtract the smaller magnitude from the larger and take the larger's sign. 1.5
  // + (-2.25) aligns to 150 and 225, giving 75 with b's sign, so -0.75. Equal magnitudes give an
  // unsigned zero.
  if (x >= y) {
    x.sub(y);
    return fit(a_neg, x, s, op);
  }
  y.sub(x);
  return fit(b_neg, y, s, op);
}

DecimalResult Decimal::add(const Decimal& o) const { return add_signed(*this, negative_, o, o.negative_, "addition"); }

DecimalResult Decimal::sub(const Decimal& o) const { return add_signed(*this, negative_, o, !o.negative_, "subtraction"); }

DecimalResult Decimal::mul(const Decimal& o) const {
  // The product's scale is the sum of both scales, up to 56, which fit brings back to 28 or less.
  Big p = Big::mul(Big::of(mantissa_), Big::of(o.mantissa_));
  return fit(negative_ != o.negative_, p, scale_ + o.scale_, "multiplication");
}

DecimalResult Decimal::div(const Decimal& o) const {
  if (o.is_zero()) return std::unexpected(DecimalError{DecimalError::Kind::DivisionByZero, "division by zero"});
  if (is_zero()) return Decimal();
  // (ma / 10^sa) / (mb / 10^sb) at scale s is ma * 10^(sb + s) / (mb * 10^sa).
  Big den = Big::of(o.mantissa_);
  den.mul_pow10(scale_);
  // The largest scale is tried first and the first quotient that fits wins. 1/3 fits at s = 28 as
  // 28 threes; 1/4 gives 25 followed by 26 zeros, which normalized reduces to 0.25.
  for (int s = kMaxScale; s >= 0; --s) {
    Big num = Big::of(mantissa_);
    num.mul_pow10(o.scale_ + static_cast<std::uint32_t>(s));
    Big q = div_round_half_even(num, den);
    if (q.fits96()) return Decimal(negative_ != o.negative_, q.low128(), static_cast<std::uint32_t>(s)).normalized();
  }
  return std::unexpected(overflow("division overflows: the quotient's whole part needs more than 96 bits"));
}

Decimal Decimal::negated() const { return Decimal(!negative_, mantissa_, scale_); }

Decimal Decimal::abs() const { return Decimal(false, mantissa_, scale_); }

Decimal Decimal::normalized() const {
  u128 m = mantissa_;
  std::uint32_t s = scale_;
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  return Decimal(negative_, m, s);
}

Decimal Decimal::round_dp(std::uint32_t dp) const {
  if (scale_ <= dp) return *this;
  // Divides the magnitude by 10^(scale - dp) with ties to even, keeping the sign. 2.345 at dp 2 is
  // 2345 / 10 = 234.5, a tie with 234 even, so 2.34.
  Big q = div_round_half_even(Big::of(mantissa_), pow10(scale_ - dp));
  return Decimal(negative_, q.low128(), dp);
}

std::string Decimal::text() const { return text_padded(0); }

std::string Decimal::text_padded(std::uint32_t dp) const {
  std::string digits = u128_text(mantissa_);
  // Left-pads the digits so at least one whole digit precedes the point: mantissa 5 at scale 3
  // becomes 0005, printed 0.005.
  if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
  std::string out = negative_ ? "-" : "";
  if (scale_ == 0) {
    out += digits;
    if (dp > 0) out += "." + std::string(dp, '0');
    return out;
  }
  out += digits.substr(0, digits.size() - scale_);
  out += '.';
  out += digits.substr(digits.size() - scale_);
  if (dp > scale_) out.append(dp - scale_, '0');
  return out;
}

double Decimal::to_double() const {
  // Goes through the exact text so that from_chars rounds to the nearest double; v stays 0 if
  // parsing fails.
  std::string t = text();
  double v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  std::uint32_t s = std::max(a.scale_, b.scale_);
  Big x = Big::of(a.mantissa_), y = Big::of(b.mantissa_);
  x.mul_pow10(s - a.scale_);
  y.mul_pow10(s - b.scale_);
  auto c = x <=> y;
  return a.negative_ ? 0 <=> c : c;
}

core::Error decimal_failure(std::string_view what, const DecimalError& e) {
  return core::Error::invalid_arg(
             fmt::format("{} cannot be computed exactly: {}; money arithmetic here is decimal end to end, "
                         "with at most 28 decimal places and a 96-bit mantissa, so sizes or spans this large "
                         "cannot be priced",
                         what, e.text))
      .with_source(e.as_source());
}

}  // namespace tarnwick::domain
