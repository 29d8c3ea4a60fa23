#include "domain/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarnwick::domain {

// Fixed notation from the standard formatter may spell out a large double's exact binary
// value (1e30 as 1000000000000000019884624838656); the shortest digits come from the
// scientific form, which is then laid out by hand.
std::string float_shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, end);
  std::string out;
  std::size_t i = 0;
  if (s[0] == '-') {
    out = "-";
    i = 1;
  }
  auto e = s.find('e');
  std::string digits;
  for (std::size_t j = i; j < e; ++j)
    if (s[j] != '.') digits += s[j];
  int exp = std::atoi(s.c_str() + e + 1);
  // The value is 0.d1d2d3... x 10^(exp + 1): the point sits after `point` digits.
  int point = exp + 1;
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace tarnwick::domain
