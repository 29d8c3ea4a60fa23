// Fixed Noise keys for the engine's tests and its fuzz target (free of <expected> and of
// GoogleTest, so clang builds it too).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "edges/noise/kk.hpp"

namespace tarnwick::testing {

// A key whose 32 bytes are all `v`.
inline edges::noise::Key filled_key(std::uint8_t v) {
  edges::noise::Key k{};
  k.fill(v);
  return k;
}

inline edges::noise::Key public_of(const edges::noise::Key& private_key) {
  edges::noise::Key out{};
  if (!edges::noise::public_key(private_key, out).ok()) std::abort();
  return out;
}

// An ephemeral source that always hands out `k`, as test vectors need.
inline edges::noise::EphemeralSource fixed_ephemeral(edges::noise::Key k) {
  return [k](std::span<std::uint8_t, edges::noise::kKeySize> out) {
    for (std::size_t i = 0; i < k.size(); ++i) out[i] = k[i];
    return true;
  };
}

}  // namespace tarnwick::testing
