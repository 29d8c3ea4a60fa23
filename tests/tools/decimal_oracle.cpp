// Test-only: reads decimal operations from stdin, one per line, and prints each result, so
// the Python property tests can check the decimal against exact fractions.
//   add|sub|mul|div A B   ->  the result's exact text, or "error <kind>"
//   round A DP            ->  A rounded half to even to DP places
//   parse A               ->  the parsed value's exact text, or "error parse"
#include <iostream>
#include <sstream>
#include <string>

#include "domain/decimal.hpp"

using tarnwick::domain::Decimal;
using tarnwick::domain::DecimalError;
using tarnwick::domain::DecimalResult;

namespace {

std::string show(const DecimalResult& r) {
  if (r) return r->text();
  switch (r.error().kind) {
    case DecimalError::Kind::Parse: return "error parse";
    case DecimalError::Kind::Overflow: return "error overflow";
    case DecimalError::Kind::DivisionByZero: return "error division-by-zero";
  }
  return "error";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a >> b;
    auto x = Decimal::parse(a);
    if (op == "parse" || !x) {
      std::cout << show(x) << '\n';
      continue;
    }
    if (op == "round") {
      std::cout << x->round_dp(static_cast<std::uint32_t>(std::stoul(b))).text() << '\n';
      continue;
    }
    auto y = Decimal::parse(b);
    if (!y) {
      std::cout << show(y) << '\n';
      continue;
    }
    if (op == "add") std::cout << show(x->add(*y)) << '\n';
    else if (op == "sub") std::cout << show(x->sub(*y)) << '\n';
    else if (op == "mul") std::cout << show(x->mul(*y)) << '\n';
    else if (op == "div") std::cout << show(x->div(*y)) << '\n';
    else std::cout << "error unknown-op\n";
  }
  return 0;
}
