/*
 * Verifies a Sigstore bundle offline against parsed trust material, and checks in-toto attestation
 * bundles on top of that. verify_bundle takes the signed content from the bundle's DSSE envelope
 * or message signature. It proves signing times from transparency-log entries and RFC 3161
 * timestamps, then checks the log keys at those times and the certificate chain at each time. It
 * also checks the leaf's usage, its embedded SCT, the signature, the identity policy and, for
 * envelopes, that the artifact's digest is a subject. verify_attestation_bundle parses the JSON,
 * runs verify_bundle, then requires an envelope whose statement has the policy's predicate type.
 * Each failure returns at once, so later checks do not run.
 */
#include "edges/sigstore/verifier.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "edges/sigstore/checks.hpp"
#include "edges/sigstore/json_tree.hpp"

namespace tarnwick::edges::sigstore {

namespace {

// Later than any real time; integrated times beyond it cannot be turned into milliseconds.
constexpr std::int64_t kLatestSeconds = 253402300799;  // 9999-12-31T23:59:59Z

core::Result<void> fail_with(std::string text) { return core::fail(sig_error(std::move(text))); }

// Builds the DSSE pre-authentication encoding with decimal byte lengths and single spaces. Type
// "application/vnd.in-toto+json" with payload "hello" gives "DSSEv1 28
// application/vnd.in-toto+json 5 hello".
Bytes pae(std::string_view type, ByteView payload) {
  std::string head = fmt::format("DSSEv1 {} {} {} ", type.size(), type, payload.size());
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The subjects' SHA-256 digests as the verifier reads them: only what it compares.
core::Result<void> check_subject(ByteView payload, std::string_view digest_hex) {
  // Succeeds at the first subject whose `digest.sha256` text equals digest_hex exactly. Subjects
  // lacking a digest or a sha256 are skipped, and a non-object subject stops the scan with a fault
  // in f. The caller passes lower-case hex, so only lower-case digests in the statement match.
  auto doc = parse_json(text_of(payload));
  if (!doc) return fail_with(fmt::format("Verification error: the DSSE payload is not JSON: {}", doc.error().message()));
  JsonFields f;
  const JsonValue* subjects = f.is_object(*doc, "the statement") ? f.array(*doc, "", "subject", true) : nullptr;
  if (subjects != nullptr) {
    for (std::size_t i = 0; i < subjects->items.size() && f.ok(); ++i) {
      const JsonValue& subject = subjects->items[i];
      std::string path = json_path("subject", i);
      if (!f.is_object(subject, path)) break;
      const JsonValue* digest = f.object(subject, path, "digest", false);
      if (digest == nullptr) continue;
      auto sha = f.text(*digest, json_path(path, "digest"), "sha256", false);
      if (sha && *sha == digest_hex) return {};
    }
  }
  // A read fault is reported in place of the not-a-subject message, so an unreadable statement is
  // told apart from one that lacks the artifact.
  if (!f.ok()) return fail_with(fmt::format("Verification error: the attested statement's subjects cannot be read: {}", f.fault()));
  return fail_with(fmt::format("Verification error: the artifact's SHA-256 {} is not a subject of the attested statement",
                               digest_hex));
}

}  // namespace

core::Result<void> verify_bundle(const TrustMaterial& trust, const Bundle& bundle, ByteView artifact,
                                 const VerifierPolicy& policy) {
  // The first certificate is taken as the signing leaf; its DER bytes are also kept for the log
  // entries and the SCT check.
  auto leaf = read_certificate(bundle.certificates.front(), "the signing certificate");
  if (!leaf) return core::fail(leaf.error());
  Bytes leaf_der = bundle.certificates.front();
  Bytes artifact_digest = sha256(artifact);

  // The envelope branch runs when content holds a DsseEnvelope, and the message branch otherwise.
  const auto* envelope = std::get_if<DsseEnvelope>(&bundle.content);
  const auto* message = std::get_if<MessageSignature>(&bundle.content);
  ByteView signature;
  if (envelope != nullptr) {
    if (envelope->signatures.size() != 1) {
      return fail_with(fmt::format("Verification error: the DSSE envelope carries {} signatures; exactly one is verified",
                                   envelope->signatures.size()));
    }
    if (envelope->payload_type != kInTotoPayloadType) {
      return fail_with(fmt::format("Verification error: the DSSE payload type is {}, not {}",
                                   core::quoted(envelope->payload_type), core::quoted(kInTotoPayloadType)));
    }
    signature = envelope->signatures.front().sig;
  } else {
    // Both fields are optional in a message signature and each is checked only when present; a
    // present digest must equal the artifact's SHA-256.
    if (message->digest_algorithm && *message->digest_algorithm != "SHA2_256") {
      return fail_with(fmt::format("Crypto error: the message digest algorithm {} is not one this verifier checks",
                                   core::quoted(*message->digest_algorithm)));
    }
    if (message->digest && !same_bytes(*message->digest, artifact_digest)) {
      return fail_with("Verification error: the bundle's message digest is not the artifact's SHA-256");
    }
    signature = message->signature;
  }

  // Proven times: signed entry timestamps, then RFC 3161 tokens.
  if (bundle.tlog_entries.empty()) return fail_with("Bundle error: the bundle has no transparency log entry");
  // Log entries are matched against this digest: the SHA-256 of the envelope's PAE bytes, or the
  // artifact's digest for a message signature.
  Bytes signed_digest = envelope != nullptr ? sha256(pae(envelope->payload_type, envelope->payload)) : artifact_digest;
  SignedContent content{&bundle, leaf->get(), leaf_der, signature, artifact_digest, signed_digest};
  std::vector<std::optional<UnixMillis>> entry_times;
  // Every entry must pass. verify_tlog_entry yields a time only for an entry with a signed entry
  // timestamp. An empty optional is still pushed, so index i stays aligned with
  // bundle.tlog_entries for the log-key loop below.
  for (std::size_t i = 0; i < bundle.tlog_entries.size(); ++i) {
    const TlogEntry& entry = bundle.tlog_entries[i];
    if (entry.integrated_time > kLatestSeconds) {
      return fail_with(fmt::format("Bundle error: transparency log entry {} has an integrated time beyond 9999", i));
    }
    auto proven = verify_tlog_entry(trust, entry, i, content);
    if (!proven) return core::fail(proven.error());
    entry_times.push_back(*proven);
  }
  std::vector<UnixMillis> tsa_times;
  for (std::size_t i = 0; i < bundle.rfc3161_timestamps.size(); ++i) {
    auto t = verify_timestamp(trust, bundle.rfc3161_timestamps[i], signature, i);
    if (!t) return core::fail(t.error());
    tsa_times.push_back(*t);
  }
  // TSA times come first, then the entry times that exist; the chain is checked at every one of
  // them.
  std::vector<UnixMillis> times = tsa_times;
  for (const auto& t : entry_times) {
    if (t) times.push_back(*t);
  }
  if (times.empty()) {
    return fail_with("Verification error: no signing time is proven: no transparency log entry carries a signed entry "
                     "timestamp and the bundle has no RFC 3161 timestamp");
  }

  // Each entry's log key must have been valid when the entry was made.
  for (std::size_t i = 0; i < bundle.tlog_entries.size(); ++i) {
    const LogKey* log = trust.tlog(bundle.tlog_entries[i].log_id);
    // An entry with its own timestamp is checked only at that time. One without is checked at
    // every TSA time: with two TSA tokens, the log key must cover both.
    std::vector<UnixMillis> when = entry_times[i] ? std::vector<UnixMillis>{*entry_times[i]} : tsa_times;
    for (UnixMillis t : when) {
      if (!log->valid.contains(t)) {
        return fail_with(fmt::format("Verification error: transparency log entry {}: the log's key was not valid at {}", i,
                                     format_time(t)));
      }
    }
  }

  // The certificate at every proven time, its usages and its SCT.
  if (auto usage = check_leaf_usage(leaf->get()); !usage) return core::fail(usage.error());
  SharedX509 issuer;
  // The chain must verify at each proven time. The issuer passed to the SCT check is the one
  // returned for the first time in the list.
  for (UnixMillis t : times) {
    auto chained = verify_chain_at(trust, leaf->get(), t);
    if (!chained) return core::fail(chained.error());
    if (!issuer) issuer = *chained;
  }
  if (auto sct = verify_embedded_sct(trust, leaf->get(), leaf_der, issuer.get()); !sct) return core::fail(sct.error());

  // The signature itself.
  EVP_PKEY* key = X509_get0_pubkey(leaf->get());
  // Only P-256 leaf keys are accepted, whatever key the chain check allowed.
  if (key == nullptr || key_kind(key) != KeyKind::EcdsaP256Sha256) {
    return fail_with("Crypto error: the signing certificate's key is not an ECDSA P-256 key");
  }
  // The leaf key is checked over the PAE bytes for an envelope and over the raw artifact bytes for
  // a message signature, not over a digest.
  bool signed_ok = envelope != nullptr ? verify_signature(key, pae(envelope->payload_type, envelope->payload), signature)
                                       : verify_signature(key, artifact, signature);
  if (!signed_ok) {
    return fail_with(envelope != nullptr ? "Verification error: the DSSE signature does not verify under the signing certificate"
                                         : "Verification error: the message signature does not verify under the signing certificate");
  }

  // Identity and issuer are compared only after the cryptographic checks pass; the envelope's
  // subject check comes last.
  if (auto who = check_identity(leaf->get(), policy.identity, policy.issuer); !who) return core::fail(who.error());
  if (envelope != nullptr) {
    if (auto subject = check_subject(envelope->payload, core::hex_lower(artifact_digest)); !subject) {
      return core::fail(subject.error());
    }
  }
  return {};
}

// `_type`, a `subject` array and `predicateType` must be present. The subject array is only
// checked to exist, and `_type` is kept but not compared.
core::Result<InTotoStatement> read_statement(ByteView payload) {
  auto doc = parse_json(text_of(payload));
  if (!doc) return core::fail(doc.error());
  JsonFields f;
  InTotoStatement statement;
  if (f.is_object(*doc, "the statement")) {
    statement.type = f.text(*doc, "", "_type", true).value_or("");
    f.array(*doc, "", "subject", true);
    statement.predicate_type = f.text(*doc, "", "predicateType", true).value_or("");
  }
  if (!f.ok()) return core::fail(sig_error(f.fault()));
  return statement;
}

// Parse and envelope failures are worded here, while verify_bundle's messages pass through
// unchanged. A message-signature bundle that verifies is still refused, and the predicate type
// must match exactly.
core::Result<void> verify_attestation_bundle(const TrustMaterial& trust, std::string_view bundle_json,
                                             ByteView artifact, const AttestationPolicy& policy) {
  auto bundle = read_bundle(bundle_json);
  if (!bundle) return fail_with(fmt::format("the bundle doesn't parse: {}", bundle.error().message()));
  VerifierPolicy verifier{policy.identity, policy.issuer};
  if (auto verified = verify_bundle(trust, *bundle, artifact, verifier); !verified) return core::fail(verified.error());
  const auto* envelope = std::get_if<DsseEnvelope>(&bundle->content);
  if (envelope == nullptr) return fail_with("the bundle signs a message, not an in-toto attestation");
  auto statement = read_statement(envelope->payload);
  if (!statement) {
    return fail_with(fmt::format("the attested statement doesn't parse: {}", statement.error().message()));
  }
  if (statement->predicate_type != policy.predicate_type) {
    return fail_with(fmt::format("predicate type mismatch: expected {}, got {}", policy.predicate_type,
                                 statement->predicate_type));
  }
  return {};
}

}  // namespace tarnwick::edges::sigstore
