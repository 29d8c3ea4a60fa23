// The X25519 public key of a 32-byte static secret (RFC 7748), through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tarnwick::core {

using X25519Key = std::array<std::uint8_t, 32>;

// Nothing only when OpenSSL refuses the key, which it does not for any 32 bytes.
std::optional<X25519Key> x25519_public_key(const X25519Key& secret);

}  // namespace tarnwick::core
