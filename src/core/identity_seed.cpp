/*
 * Validates raw bytes as a tunnel identity seed. `identity_seed_check` returns either a copied
 * `IdentitySeed` or an `IdentitySeedError`, and `text()` turns that error into a message. The
 * string_view overload only reinterprets the characters as bytes and defers to the span overload.
 */
#include "core/identity_seed.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwick::core {

std::string IdentitySeedError::text() const {
  if (kind == Kind::AllZero) {
    return "the identity seed is all zero bytes, which every caller with a broken random source would "
           "produce identically. Refused rather than installed: a shared identity proves nothing about "
           "which VM answered.";
  }
  return fmt::format(
      "the identity seed is {} bytes, and an x25519 static secret is exactly {}. A seed of another "
      "length is a different derivation, not a shorter one. It travels as standard base64 beside the "
      "agent token in the run-hook payload.",
      length, kIdentitySeedLength);
}

std::variant<IdentitySeed, IdentitySeedError> identity_seed_check(std::span<const std::uint8_t> input) {
  // Length is checked before content, so a 31-byte all-zero input reports WrongLength, not
  // AllZero.
  if (input.size() != kIdentitySeedLength) {
    return IdentitySeedError{IdentitySeedError::Kind::WrongLength, input.size()};
  }
  if (std::all_of(input.begin(), input.end(), [](std::uint8_t b) { return b == 0; })) {
    return IdentitySeedError{IdentitySeedError::Kind::AllZero, input.size()};
  }
  IdentitySeed seed{};
  // The bytes are copied into the fixed array, so the returned seed does not refer to the caller's
  // buffer.
  std::copy(input.begin(), input.end(), seed.begin());
  return seed;
}

std::variant<IdentitySeed, IdentitySeedError> identity_seed_check(std::string_view input) {
  return identity_seed_check(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

}  // namespace tarnwick::core
