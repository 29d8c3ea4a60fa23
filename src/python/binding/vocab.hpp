// Closed vocabularies that getters and reprs hand out as text, by index.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick::python {

inline constexpr std::array<std::string_view, 4> kEgressPostureNames = {"open", "unsealed", "best-effort", "sealed"};

// The spelling at `index`; an index outside the table is an internal fault.
std::string_view egress_posture_name(std::size_t index);

}  // namespace tarnwick::python
