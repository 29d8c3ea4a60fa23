/*
 * Derives an X25519 public key from a raw secret through OpenSSL. Any failure gives nothing.
 */
#include "core/x25519.hpp"

#include <memory>

#include <openssl/evp.h>

namespace tarnwick::core {

std::optional<X25519Key> x25519_public_key(const X25519Key& secret) {
  // The key is freed on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()), &EVP_PKEY_free);
  if (!key) return std::nullopt;
  X25519Key out{};
  std::size_t len = out.size();
  // A length other than 32 bytes is treated as failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

}  // namespace tarnwick::core
