// Today's UTC date, for tests whose expectation depends on it.
#pragma once

#include <chrono>

#include "domain/rates.hpp"

namespace tarnwick::domain::testing {

inline CivilDate today_utc() {
  using namespace std::chrono;
  year_month_day ymd{floor<days>(system_clock::now())};
  return CivilDate{static_cast<std::int16_t>(static_cast<int>(ymd.year())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

}  // namespace tarnwick::domain::testing
