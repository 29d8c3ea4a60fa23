// Float text forms of the cost model's messages and size figures.
#pragma once

#include <string>

namespace tarnwick::domain {

// The shortest digits that read back as the same double, laid out without an exponent:
// no point for a whole number (4.5, 5, -1, 0.0000001, 1 followed by 30 zeros for 1e30),
// NaN, inf, -inf.
std::string float_shortest(double value);

}  // namespace tarnwick::domain
