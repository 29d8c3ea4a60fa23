// The separate checks the bundle verifier runs, one file each: transparency-log entries,
// RFC 3161 timestamps, and the signing certificate (chain, SCT, identity).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "edges/sigstore/bundle.hpp"
#include "edges/sigstore/crypto.hpp"
#include "edges/sigstore/trust.hpp"

namespace tarnwick::edges::sigstore {

// What a log entry's body must agree with.
struct SignedContent {
  const Bundle* bundle = nullptr;
  X509* leaf = nullptr;
  ByteView leaf_der;
  ByteView signature;        // the message signature, or the envelope's one signature
  ByteView artifact_digest;  // SHA-256 of the artifact
  // What a hashedrekord entry records as signed: the artifact's SHA-256 for a message
  // signature, the SHA-256 of the envelope's PAE for a DSSE envelope (Rekor v2).
  ByteView signed_digest;
};

// One entry, apart from the window of its key (the caller knows every proven time). Answers
// the entry's integrated time when its signed entry timestamp verifies.
core::Result<std::optional<UnixMillis>> verify_tlog_entry(const TrustMaterial& trust, const TlogEntry& entry,
                                                          std::size_t index, const SignedContent& content);

// An RFC 3161 response over the signature bytes; answers its genTime.
core::Result<UnixMillis> verify_timestamp(const TrustMaterial& trust, ByteView response, ByteView signature,
                                          std::size_t index);

// The leaf chains at `t` to an authority valid at `t`; answers the leaf's issuer.
core::Result<SharedX509> verify_chain_at(const TrustMaterial& trust, X509* leaf, UnixMillis t);
// codeSigning extended key usage and digitalSignature key usage.
core::Result<void> check_leaf_usage(X509* leaf);
// Exactly one embedded v1 SCT, from a CT log of the root valid at the SCT's time.
core::Result<void> verify_embedded_sct(const TrustMaterial& trust, X509* leaf, ByteView leaf_der, X509* issuer);
// The SAN and the OIDC issuer extension against the policy.
core::Result<void> check_identity(X509* leaf, std::string_view identity, std::string_view issuer);

// Canonical JSON of the signed entry timestamp's payload.
std::string set_payload(ByteView body, std::int64_t integrated_time, ByteView log_id, std::int64_t log_index);
// The RFC 6962 root from a leaf hash and its audit path; nothing when the path cannot fit.
std::optional<Bytes> inclusion_root(ByteView leaf_hash, std::int64_t index, std::int64_t size,
                                    const std::vector<Bytes>& path);

}  // namespace tarnwick::edges::sigstore
