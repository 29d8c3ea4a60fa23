/*
 * Wraps one EVP digest context per Sha256 object. The constructor allocates and initialises it,
 * update feeds bytes, finish writes the 32-byte digest, and the destructor frees it. A failed
 * allocation throws; any other EVP failure aborts.
 */
#include "core/sha256.hpp"

#include <cstdlib>
#include <new>

#include <openssl/evp.h>

#include "core/text.hpp"

namespace tarnwick::core {
namespace {
EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only an allocation failure can stop these; nothing sensible can go on without a hasher.
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

Sha256& Sha256::update(std::string_view bytes) {
  // Empty input skips the EVP call.
  if (!bytes.empty() && EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1) std::abort();
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // SHA-256 output fills the 32-byte array exactly, so len is not needed.
  if (EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len) != 1) std::abort();
  return out;
}

std::string hex_encode_32(const Sha256Digest& digest) { return hex_lower(std::span<const std::uint8_t>(digest)); }

// The hasher is a temporary, so its context is freed once the digest has been taken.
std::string sha256_hex(std::string_view bytes) { return hex_encode_32(Sha256().update(bytes).finish()); }

}  // namespace tarnwick::core
