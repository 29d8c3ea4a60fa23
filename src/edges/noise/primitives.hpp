// Internal: the cipher suite of the Noise engine (X25519, ChaCha20-Poly1305, BLAKE2s with
// its HMAC and HKDF) on OpenSSL.
#pragma once

#include <cstdint>

#include "edges/noise/kk.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace tarnwick::edges::noise::detail {

// Overwrites key material so that the optimiser cannot drop the write.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(Key& key) noexcept { wipe(key.data(), key.size()); }

// X25519(private, public); false when the library fails or the result is all zero (the
// peer's key has a small order).
bool dh(const Key& private_key, const std::uint8_t* public_key, Key& out);

// A private key made ready once for the two exchanges a handshake does with it: building the
// library's key computes the public key (a scalar multiplication of its own), so it is built
// once rather than once per exchange.
class PrivateKey {
 public:
  explicit PrivateKey(const Key& raw);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  bool ready() const noexcept { return key_ != nullptr; }
  const Key& public_key() const noexcept { return public_; }
  // As dh() above, with this key.
  bool dh(const std::uint8_t* public_key, Key& out) const;

 private:
  EVP_PKEY* key_ = nullptr;
  Key public_{};
};

// BLAKE2s-256 over the concatenation of the parts.
void hash(std::initializer_list<Bytes> parts, Key& out);

// HKDF with HMAC-BLAKE2s: two outputs from the chaining key and the input key material.
void hkdf2(const Key& chaining_key, Bytes input, Key& out1, Key& out2);

// The 12-byte ChaCha20-Poly1305 nonce: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) noexcept;

// One direction of ChaCha20-Poly1305 under one key: the OpenSSL context is keyed once and
// only its nonce changes per message.
class Aead {
 public:
  Aead(const Key& key, bool encrypt);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  bool ready() const noexcept { return ctx_ != nullptr; }
  // out: plain.size() + kTagSize bytes.
  bool seal(std::uint64_t n, Bytes ad, Bytes plain, std::uint8_t* out);
  // out: sealed.size() - kTagSize bytes; zeroed when the tag does not verify.
  bool open(std::uint64_t n, Bytes ad, Bytes sealed, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_;
};

}  // namespace tarnwick::edges::noise::detail
