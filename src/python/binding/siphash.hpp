// SipHash-1-3 with a 64-bit output: one compression round per block, three finalisation
// rounds.
#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::python {

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace tarnwick::python
