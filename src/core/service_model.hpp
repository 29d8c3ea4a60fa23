// Figures of the pinned service model that refusal messages quote.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::core {

// The service-model version every model-derived check names.
inline constexpr std::string_view kServiceModelVersion = "2025-09-09";
// The group prefix under which the service creates build log groups by default.
inline constexpr std::string_view kDefaultLogGroupPrefix = "/aws/rodeve-zodoviza";
// The port the guest daemon listens on unless a caller names another.
inline constexpr std::uint16_t kDefaultAgentPort = 9000;

}  // namespace tarnwick::core
