// Incremental SHA-256 over OpenSSL's EVP: inputs are hashed where they lie, never copied.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // The digest; the hasher is spent afterwards.
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// 64 lower-case hexadecimal characters, high nibble first.
std::string hex_encode_32(const Sha256Digest& digest);
// The lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarnwick::core
