// The Sigstore bundle verifier and the attestation check the release verification runs
// on it. Everything here is offline: the root's URLs are data, never contacted.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "edges/sigstore/bundle.hpp"
#include "edges/sigstore/crypto.hpp"
#include "edges/sigstore/trust.hpp"

namespace tarnwick::edges::sigstore {

inline constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";

// What the verifier holds a bundle to: an exact SAN (URI or e-mail) and an exact OIDC
// issuer. The certificate chain and the transparency log are always checked.
struct VerifierPolicy {
  std::string identity;
  std::string issuer;
};

// The release check's policy: the verifier's, plus the one in-toto predicate type accepted.
struct AttestationPolicy {
  std::string identity;
  std::string issuer;
  std::string predicate_type;
};

struct InTotoStatement {
  std::string type;
  std::string predicate_type;
};

// Whether the bundle proves the artifact under the policy; the failure text is the
// verifier's own, led by the kind of fault ("Verification error: ", "Crypto error: ", ...)
// or an identity or issuer mismatch.
core::Result<void> verify_bundle(const TrustMaterial& trust, const Bundle& bundle, ByteView artifact,
                                 const VerifierPolicy& policy);

// An in-toto statement: an object with `_type`, `subject` and `predicateType`.
core::Result<InTotoStatement> read_statement(ByteView payload);

// One attestation bundle (JSON text) for the artifact's bytes: read, verified, then its
// statement's predicate type compared.
core::Result<void> verify_attestation_bundle(const TrustMaterial& trust, std::string_view bundle_json,
                                             ByteView artifact, const AttestationPolicy& policy);

}  // namespace tarnwick::edges::sigstore
