/*
 * Reads a Sigstore bundle JSON document into a Bundle. read_bundle parses the text, checks the
 * media type, then runs the readers for the verification material (certificates, transparency-log
 * entries, RFC 3161 timestamps) and then the signed content. Every reader shares one JsonFields,
 * which records faults and is asked with f.ok() before values it returned are dereferenced.
 * Readers keep going after a fault. read_bundle turns a recorded fault into its error through
 * sig_error only after all of them have run.
 */
#include "edges/sigstore/bundle.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/sigstore/json_tree.hpp"

namespace tarnwick::edges::sigstore {

namespace {

// Only these exact strings map to a version, and 0.3 has two accepted spellings. Any other text,
// even one differing in case or spacing, gives nullopt, which read_bundle reports as an
// unsupported media type.
std::optional<BundleVersion> version_of(std::string_view media_type) {
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.1") return BundleVersion::V0_1;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.2") return BundleVersion::V0_2;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.3" ||
      media_type == "application/vnd.dev.sigstore.bundle.v0.3+json") {
    return BundleVersion::V0_3;
  }
  return std::nullopt;
}

void read_certificates(JsonFields& f, const JsonValue& material, Bundle& out) {
  const std::string path = "verificationMaterial";
  const JsonValue* chain = f.object(material, path, "x509CertificateChain", false);
  const JsonValue* single = f.object(material, path, "certificate", false);
  // Both optional lookups run before this point. If either recorded a fault, the exactly-one test
  // is skipped, since a null pointer then need not mean the field is absent.
  if (!f.ok()) return;
  // Comparing the two null tests rejects both-present and both-absent with one condition.
  if ((chain != nullptr) == (single != nullptr)) {
    f.fail("`verificationMaterial` must carry exactly one of `x509CertificateChain` and `certificate`");
    return;
  }
  if (single != nullptr) {
    // A lone certificate gives a one-element list. Its rawBytes falls back to empty bytes when it
    // could not be read.
    out.certificates.push_back(f.bytes(*single, json_path(path, "certificate"), "rawBytes", true).value_or(Bytes{}));
    return;
  }
  std::string cpath = json_path(path, "x509CertificateChain");
  const JsonValue* certs = f.array(*chain, cpath, "certificates", true);
  if (certs == nullptr) return;
  // An empty array is rejected here, because walking it would add nothing and leave
  // out.certificates empty without any fault.
  if (certs->items.empty()) {
    f.fail(fmt::format("`{}.certificates` is empty", cpath));
    return;
  }
  f.each_object(*chain, cpath, "certificates", true, [&](const JsonValue& cert, const std::string& item) {
    out.certificates.push_back(f.bytes(cert, item, "rawBytes", true).value_or(Bytes{}));
  });
}

std::optional<InclusionProof> read_proof(JsonFields& f, const JsonValue& value, const std::string& path) {
  InclusionProof proof;
  auto index = f.int64(value, path, "logIndex", true);
  auto root = f.bytes(value, path, "rootHash", true);
  auto size = f.int64(value, path, "treeSize", true);
  const JsonValue* hashes = f.array(value, path, "hashes", false);
  const JsonValue* checkpoint = f.object(value, path, "checkpoint", false);
  // All five lookups run before this check, so index, root and size are dereferenced only when
  // none of them failed.
  if (!f.ok()) return std::nullopt;
  proof.log_index = *index;
  proof.root_hash = std::move(*root);
  proof.tree_size = *size;
  if (hashes != nullptr) {
    for (std::size_t i = 0; i < hashes->items.size(); ++i) {
      const JsonValue& h = hashes->items[i];
      // A hash that is not a string fails the same way as bad base64. The first bad item drops the
      // whole proof.
      auto decoded = h.kind == JsonValue::Kind::String ? core::base64_decode_strict(h.text) : std::nullopt;
      if (!decoded) {
        f.fail(fmt::format("`{}` is not standard base64", json_path(json_path(path, "hashes"), i)));
        return std::nullopt;
      }
      proof.hashes.push_back(std::move(*decoded));
    }
  }
  if (checkpoint != nullptr) proof.checkpoint = f.text(*checkpoint, json_path(path, "checkpoint"), "envelope", true);
  // Reading the checkpoint's envelope can record a fault, so the state is checked again before the
  // proof is returned.
  if (!f.ok()) return std::nullopt;
  return proof;
}

void read_entries(JsonFields& f, const JsonValue& material, Bundle& out) {
  f.each_object(material, "verificationMaterial", "tlogEntries", true, [&](const JsonValue& item, const std::string& path) {
    TlogEntry entry;
    auto index = f.int64(item, path, "logIndex", true);
    const JsonValue* log_id = f.object(item, path, "logId", true);
    const JsonValue* kind_version = f.object(item, path, "kindVersion", true);
    auto integrated = f.int64(item, path, "integratedTime", false);
    const JsonValue* promise = f.object(item, path, "inclusionPromise", false);
    const JsonValue* proof = f.object(item, path, "inclusionProof", false);
    auto body = f.bytes(item, path, "canonicalizedBody", true);
    // If any required field of this entry failed, the lambda returns early and the entry is never
    // appended.
    if (!f.ok()) return;
    entry.log_index = *index;
    entry.log_id = f.bytes(*log_id, json_path(path, "logId"), "keyId", true).value_or(Bytes{});
    entry.kind = f.text(*kind_version, json_path(path, "kindVersion"), "kind", true).value_or("");
    entry.version = f.text(*kind_version, json_path(path, "kindVersion"), "version", true).value_or("");
    // integratedTime is optional; an entry without it gets 0.
    entry.integrated_time = integrated.value_or(0);
    if (promise != nullptr) {
      entry.signed_entry_timestamp = f.bytes(*promise, json_path(path, "inclusionPromise"), "signedEntryTimestamp", true);
    }
    if (proof != nullptr) entry.proof = read_proof(f, *proof, json_path(path, "inclusionProof"));
    entry.body = std::move(*body);
    // A failed inclusion proof or promise leaves f not ok, so the entry is dropped here even
    // though its own fields were read.
    if (f.ok()) out.tlog_entries.push_back(std::move(entry));
  });
}

void read_timestamps(JsonFields& f, const JsonValue& material, Bundle& out) {
  const JsonValue* data = f.object(material, "verificationMaterial", "timestampVerificationData", false);
  // Without timestampVerificationData, rfc3161_timestamps stays empty. Each token is appended only
  // when its signedTimestamp was read.
  if (data == nullptr) return;
  f.each_object(*data, "verificationMaterial.timestampVerificationData", "rfc3161Timestamps", false,
                [&](const JsonValue& item, const std::string& path) {
                  auto token = f.bytes(item, path, "signedTimestamp", true);
                  if (token) out.rfc3161_timestamps.push_back(std::move(*token));
                });
}

void read_content(JsonFields& f, const JsonValue& doc, Bundle& out) {
  const JsonValue* dsse = f.object(doc, "", "dsseEnvelope", false);
  const JsonValue* message = f.object(doc, "", "messageSignature", false);
  if (!f.ok()) return;
  // The same exactly-one rule as for certificates, applied here to the top-level content.
  if ((dsse != nullptr) == (message != nullptr)) {
    f.fail("the bundle must carry exactly one of `dsseEnvelope` and `messageSignature`");
    return;
  }
  if (dsse != nullptr) {
    DsseEnvelope envelope;
    envelope.payload = f.bytes(*dsse, "dsseEnvelope", "payload", true).value_or(Bytes{});
    envelope.payload_type = f.text(*dsse, "dsseEnvelope", "payloadType", true).value_or("");
    f.each_object(*dsse, "dsseEnvelope", "signatures", true, [&](const JsonValue& item, const std::string& path) {
      DsseSignature sig;
      sig.sig = f.bytes(item, path, "sig", true).value_or(Bytes{});
      sig.keyid = f.text(item, path, "keyid", false).value_or("");
      envelope.signatures.push_back(std::move(sig));
    });
    out.content = std::move(envelope);
    return;
  }
  MessageSignature signature;
  // messageDigest is optional; without it digest_algorithm and digest stay unset, while signature
  // is still required.
  const JsonValue* digest = f.object(*message, "messageSignature", "messageDigest", false);
  if (digest != nullptr) {
    signature.digest_algorithm = f.text(*digest, "messageSignature.messageDigest", "algorithm", true);
    signature.digest = f.bytes(*digest, "messageSignature.messageDigest", "digest", true);
  }
  signature.signature = f.bytes(*message, "messageSignature", "signature", true).value_or(Bytes{});
  out.content = std::move(signature);
}

}  // namespace

core::Result<Bundle> read_bundle(std::string_view json) {
  auto doc = parse_json(json);
  // A parse failure is returned as its own error, before any field is read. Every later fault goes
  // through sig_error instead.
  if (!doc) return core::fail(doc.error());
  JsonFields f;
  Bundle bundle;
  if (f.is_object(*doc, "the document")) {
    bundle.media_type = f.text(*doc, "", "mediaType", true).value_or("");
    if (f.ok()) {
      // The version is looked up only when mediaType was read, so a missing field does not also
      // produce an unsupported-type fault.
      if (auto version = version_of(bundle.media_type)) {
        bundle.version = *version;
      } else {
        f.fail(fmt::format("unsupported bundle media type {}", core::quoted(bundle.media_type)));
      }
    }
    const JsonValue* material = f.object(*doc, "", "verificationMaterial", true);
    // A missing verificationMaterial skips only the material readers; the content is still read.
    if (material != nullptr) {
      read_certificates(f, *material, bundle);
      read_entries(f, *material, bundle);
      read_timestamps(f, *material, bundle);
    }
    read_content(f, *doc, bundle);
  }
  if (!f.ok()) return core::fail(sig_error(f.fault()));
  return bundle;
}

}  // namespace tarnwick::edges::sigstore
