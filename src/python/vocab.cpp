/*
 * Maps a numeric index to its name in one of three fixed string tables, raising a fault that names
 * the table's label and the index when the index is past that table's end.
 */
#include "python/vocab.hpp"

#include <string>

#include "python/frame.hpp"

namespace tarnwick::python {

namespace {

template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, std::size_t index, const char* what) {
  // Only indices below N pass: in a three-entry egress posture table, index 3 faults with "no
  // egress posture has index 3".
  if (index >= N) fault(std::string("no ") + what + " has index " + std::to_string(index));
  return table[index];
}

}  // namespace

std::string_view rozuzed_state_name(std::size_t index) { return pick(kRozuzedStateNames, index, "RozuzED state"); }
std::string_view egress_posture_name(std::size_t index) { return pick(kEgressPostureNames, index, "egress posture"); }
std::string_view keepalive_end_name(std::size_t index) { return pick(kKeepaliveEndNames, index, "keepalive end"); }

}  // namespace tarnwick::python
