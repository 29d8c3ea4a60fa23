// The random bytes the client logic draws on.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace tarnwick::app {

// Shared across threads; every operation may be called concurrently.
class EntropyPort {
 public:
  virtual ~EntropyPort() = default;
  virtual std::string debug() const = 0;
  // Writes every byte of `out`, or fails without a partial promise.
  virtual core::Result<void> fill(std::span<std::uint8_t> out) const = 0;
  virtual core::Result<std::array<std::uint8_t, 32>> seed32() const = 0;
};

}  // namespace tarnwick::app
