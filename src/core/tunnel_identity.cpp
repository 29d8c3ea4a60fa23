/*
 * Decodes and validates a stored tunnel identity and encodes its two 32-byte halves back to
 * base64. Decoding runs in a fixed order, and the first fault found is the one reported.
 */
#include "core/tunnel_identity.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "core/identity_seed.hpp"
#include "core/text.hpp"

namespace tarnwick::core {

Result<TunnelIdentity> TunnelIdentity::from_base64(std::string_view host_seed, std::string_view vm_public_key) {
  auto seed_bytes = base64_decode_strict(host_seed);
  if (!seed_bytes) {
    return fail(Error::invalid_arg(
        "the identity host seed is not valid base64. It is the identityHostSeed value from `run --identity`'s "
        "envelope, or the registry record's identityHostSeed field."));
  }
  // Both base64 decodes run before either content check. So a bad key encoding is reported even
  // when the seed would also fail its check.
  auto key_bytes = base64_decode_strict(vm_public_key);
  if (!key_bytes) {
    return fail(Error::invalid_arg(
        "the identity VM public key is not valid base64. It is the identityVmPublicKey value from `run "
        "--identity`'s envelope."));
  }
  // The seed goes through identity_seed_check, and only its checked form reaches the constructor.
  auto checked = identity_seed_check(std::span<const std::uint8_t>(*seed_bytes));
  if (auto* refused = std::get_if<IdentitySeedError>(&checked)) {
    return fail(Error::invalid_arg(fmt::format("the stored host seed: {}", refused->text())));
  }
  // Only the key's length is checked here. Any 32 bytes are accepted.
  if (key_bytes->size() != kHalf) {
    return fail(Error::invalid_arg(fmt::format(
        "the stored VM public key is {} bytes, and an x25519 public key is exactly {}", key_bytes->size(), kHalf)));
  }
  Half key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  return TunnelIdentity(std::get<IdentitySeed>(checked), key);
}

std::string TunnelIdentity::host_seed_base64() const { return base64_encode(std::span<const std::uint8_t>(seed_)); }

std::string TunnelIdentity::vm_public_key_base64() const {
  return base64_encode(std::span<const std::uint8_t>(key_));
}

}  // namespace tarnwick::core
