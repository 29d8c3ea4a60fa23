// An entropy port that answers zero bytes: for tests whose random draws do not matter.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "app/ports/entropy.hpp"

namespace tarnwick::test_support {

class ZeroEntropy final : public app::EntropyPort {
 public:
  std::string debug() const override { return "ZeroEntropy"; }
  core::Result<void> fill(std::span<std::uint8_t> out) const override {
    std::fill(out.begin(), out.end(), 0);
    return {};
  }
  core::Result<std::array<std::uint8_t, 32>> seed32() const override { return std::array<std::uint8_t, 32>{}; }
};

}  // namespace tarnwick::test_support
