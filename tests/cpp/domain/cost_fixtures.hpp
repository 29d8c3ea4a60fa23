// What the cost tests share: a rate date the pinned table is fresh on, and the default size
// class's one-line description.
#pragma once

#include <string>

#include "domain/rates.hpp"

namespace tarnwick::domain::testing {

inline const CivilDate kFresh{2026, 9, 1};
inline const std::string kClass2 =
    "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from the "
    "start (what the guest reports)";

}  // namespace tarnwick::domain::testing
