// The OpenSSL pieces the Sigstore checks share: owned handles, strict DER readers (nothing
// may follow a value), digests, signature checks and RFC 3339 times.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::edges::sigstore {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
// A stack that borrows its certificates.
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
// Trust material is copied into every authority entry that names it; certificates and keys
// are immutable once read, so copies share them.
using SharedX509 = std::shared_ptr<X509>;
using SharedPKey = std::shared_ptr<EVP_PKEY>;

// The key types a Sigstore key may have; anything else is refused where it is read.
enum class KeyKind : std::uint8_t { EcdsaP256Sha256, Ed25519 };

// Milliseconds since the Unix epoch, UTC.
using UnixMillis = std::int64_t;

// A validity window; an absent end leaves it open.
struct Window {
  UnixMillis start = 0;
  std::optional<UnixMillis> end;
  bool contains(UnixMillis t) const noexcept { return t >= start && (!end || t <= *end); }
};

// Failure texts carry the verifier's leading word ("Crypto error: ...").
core::Error sig_error(std::string text);

Bytes sha256(ByteView bytes);
Bytes sha256(std::string_view bytes);
ByteView view(std::string_view bytes) noexcept;
std::string_view text_of(ByteView bytes) noexcept;
bool same_bytes(ByteView a, ByteView b) noexcept;

// One DER certificate with nothing after it. `what` names it in the failure text.
core::Result<SharedX509> read_certificate(ByteView der, std::string_view what);
// The DER inside one PEM certificate block (nothing but white space around it), undecoded:
// callers compare it with a certificate they have already read.
std::optional<Bytes> pem_certificate_der(std::string_view pem);
// A DER SubjectPublicKeyInfo of the given kind, nothing after it.
core::Result<SharedPKey> read_public_key(ByteView der, KeyKind kind, std::string_view what);
// The kind of a key, when it is one of ours (ECDSA on P-256, or Ed25519).
std::optional<KeyKind> key_kind(EVP_PKEY* key) noexcept;
// Checks a signature over `message`: ECDSA (DER signature) over its SHA-256, or Ed25519.
bool verify_signature(EVP_PKEY* key, ByteView message, ByteView signature) noexcept;
// The 32-byte key of an Ed25519 public key.
std::optional<Bytes> raw_public_key(EVP_PKEY* key);

// RFC 3339 ("2022-12-31T23:59:59.999Z", offsets allowed), fractions beyond milliseconds cut.
std::optional<UnixMillis> parse_rfc3339(std::string_view text) noexcept;
std::string format_time(UnixMillis t);
std::optional<UnixMillis> asn1_time_millis(const ASN1_TIME* time) noexcept;

// The first OpenSSL error on this thread's queue as text (the queue is cleared).
std::string openssl_reason();

}  // namespace tarnwick::edges::sigstore
