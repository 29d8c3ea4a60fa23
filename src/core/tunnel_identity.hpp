// The pair that proves which VM answers a tunnel: the host's secret X25519 seed and the
// VM's public key (the pin). Both travel as standard base64, always together.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::core {

class TunnelIdentity {
 public:
  static constexpr std::size_t kHalf = 32;
  using Half = std::array<std::uint8_t, kHalf>;

  TunnelIdentity(const Half& host_seed, const Half& vm_public_key) : seed_(host_seed), key_(vm_public_key) {}

  // Decodes both halves (strict padded base64) and checks them: seed first, then key; the
  // seed must pass the identity-seed check, the key must be 32 bytes. InvalidArg otherwise,
  // naming the half and never its value.
  static Result<TunnelIdentity> from_base64(std::string_view host_seed, std::string_view vm_public_key);

  const Half& host_seed() const noexcept { return seed_; }
  const Half& vm_public_key() const noexcept { return key_; }
  std::string host_seed_base64() const;
  std::string vm_public_key_base64() const;

  friend bool operator==(const TunnelIdentity&, const TunnelIdentity&) = default;

 private:
  Half seed_;
  Half key_;
};

}  // namespace tarnwick::core
