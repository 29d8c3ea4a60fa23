/*
 * Maps an egress posture index to its spelling in the fixed table, faulting on any index past its
 * end.
 */
#include "python/binding/vocab.hpp"

#include <string>

#include "python/binding/frame.hpp"

namespace tarnwick::python {

std::string_view egress_posture_name(std::size_t index) {
  if (index >= kEgressPostureNames.size()) fault("no egress posture has index " + std::to_string(index));
  return kEgressPostureNames[index];
}

}  // namespace tarnwick::python
