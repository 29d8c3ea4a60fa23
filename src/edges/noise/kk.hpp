// Noise_KK_25519_ChaChaPoly_BLAKE2s on OpenSSL: the handshake both sides run and the
// transport state it splits into. The initiator is the host's side; the responder serves
// tests and benchmarks.
//
// This header and its sources stay free of <expected> (and so of core/error.hpp): the fuzz
// target builds them with clang 14. A failed step reports a fixed text that never holds key
// material; key material is wiped when the state that holds it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace tarnwick::edges::noise {

inline constexpr std::string_view kProtocolName = "Noise_KK_25519_ChaChaPoly_BLAKE2s";
// DHLEN, HASHLEN and the cipher key length all are 32 here.
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
// The largest Noise message, handshake or transport.
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;
using Bytes = std::span<const std::uint8_t>;
using Buffer = std::span<std::uint8_t>;

// How a step ended: the number of bytes it wrote into the caller's buffer, or the reason it
// failed (a fixed text).
struct Step {
  std::size_t size = 0;
  const char* fault = nullptr;

  bool ok() const noexcept { return fault == nullptr; }
  static Step done(std::size_t n) noexcept { return Step{n, nullptr}; }
  static Step failed(const char* why) noexcept { return Step{0, why}; }
};

// Fills a fresh ephemeral private key; false when no randomness could be had.
using EphemeralSource = std::function<bool(std::span<std::uint8_t, kKeySize>)>;
// The operating system's randomness, through OpenSSL's private generator.
EphemeralSource system_ephemerals();

// The X25519 public key of a private key (any 32 bytes; the scalar is clamped).
Step public_key(const Key& private_key, Key& out);

enum class Role : std::uint8_t { Initiator, Responder };

class CipherDirection;
namespace detail {
class PrivateKey;
}

// The two cipher states after the handshake: one seals what this side sends, the other
// opens what it receives. Each keeps its own OpenSSL context keyed once.
class Transport {
 public:
  ~Transport();
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;

  // Seals `plain` (at most kMaxPlaintext bytes) as the next message into `out`, which must
  // hold plain.size() + kTagSize bytes. An empty plaintext gives the 16-byte tag alone.
  Step seal(Bytes plain, Buffer out);
  // Opens the next message (kTagSize to kMaxMessage bytes) into `out`, which must hold
  // message.size() - kTagSize bytes. A message that does not authenticate leaves `out`
  // zeroed and the nonce where it was.
  Step open(Bytes message, Buffer out);

  std::uint64_t sending_nonce() const noexcept;
  std::uint64_t receiving_nonce() const noexcept;

 private:
  friend class Handshake;
  Transport(std::unique_ptr<CipherDirection> send, std::unique_ptr<CipherDirection> receive);
  std::unique_ptr<CipherDirection> send_;
  std::unique_ptr<CipherDirection> receive_;
};

// One side of the KK handshake: "-> e, es, ss" from the initiator, "<- e, ee, se" back.
// After any failed step the state is spent and every later step fails.
// The static keys of one pairing made ready once for every handshake between them: the local
// private key built (with its public key, a scalar multiplication of its own) and the
// static-static exchange done, which comes out the same in each handshake. Shared read-only by
// handshakes on any thread; the secrets are wiped when the last one goes.
class StaticKeys {
 public:
  StaticKeys(const Key& local_private, const Key& remote_public);
  ~StaticKeys();
  StaticKeys(const StaticKeys&) = delete;
  StaticKeys& operator=(const StaticKeys&) = delete;

  // Why the local key could not be built; nullptr when it is ready.
  const char* build_fault() const noexcept;

 private:
  friend class Handshake;
  Key rs_{};
  std::unique_ptr<detail::PrivateKey> s_key_;
  Key ss_{};            // DH(s, rs)
  bool ss_ok_ = false;  // false: the exchange was unusable (a key of small order)
};

class Handshake {
 public:
  // Both statics are known in advance: the local private key and the peer's public key.
  Handshake(Role role, Bytes prologue, const Key& local_private, const Key& remote_public,
            EphemeralSource ephemerals = system_ephemerals());
  // The same with the statics made ready beforehand (shared by many handshakes).
  Handshake(Role role, Bytes prologue, std::shared_ptr<const StaticKeys> statics,
            EphemeralSource ephemerals = system_ephemerals());
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Why the state could not be built; nullptr when it is ready.
  const char* build_fault() const noexcept { return build_fault_; }

  // Writes this side's next handshake message carrying `payload` into `out` (at most
  // kMaxMessage bytes are ever written).
  Step write_message(Bytes payload, Buffer out);
  // Reads the peer's next handshake message, its payload into `payload_out`. A message over
  // kMaxMessage bytes is refused before any of it is processed.
  Step read_message(Bytes message, Buffer payload_out);

  bool complete() const noexcept;
  // The transport pair, once both messages have passed; this state is spent by it.
  std::unique_ptr<Transport> split(const char** fault);
  // h: equal on both sides of a completed handshake.
  const Key& handshake_hash() const noexcept { return h_; }

  Role role() const noexcept { return role_; }

 private:
  bool mix_key_dh(const detail::PrivateKey& local, const std::uint8_t* remote_public);
  bool mix_key_ss();
  void mix_hash(Bytes data);
  Step encrypt_and_hash(Bytes plain, Buffer out);
  Step decrypt_and_hash(Bytes sealed, Buffer out);
  Step fail(const char* why);

  Role role_;
  int next_ = 0;  // the index of the next message: 0, 1, then 2 when complete
  bool spent_ = false;
  const char* build_fault_ = nullptr;
  EphemeralSource ephemerals_;
  std::shared_ptr<const StaticKeys> statics_;  // s made ready, rs, and their exchange
  Key e_{};                                    // local ephemeral private
  std::unique_ptr<detail::PrivateKey> e_key_;  // e_ made ready for its exchanges
  Key re_{};  // remote ephemeral public
  Key ck_{};
  Key h_{};
  Key k_{};
  bool has_k_ = false;
  std::uint64_t n_ = 0;
};

}  // namespace tarnwick::edges::noise
