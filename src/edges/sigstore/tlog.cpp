// Transparency-log entries: the body against the bundle, the signed entry timestamp, the
// inclusion proof and the checkpoint that signs its root.
#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/sigstore/checks.hpp"
#include "edges/sigstore/json_tree.hpp"

namespace tarnwick::edges::sigstore {

namespace {

// `lead` is the error class prefix, such as "Bundle error: ", placed before the entry number.
core::Error entry_error(std::size_t index, std::string_view lead, std::string_view text) {
  return sig_error(fmt::format("{}transparency log entry {}: {}", lead, index, text));
}

core::Result<void> entry_fail(std::size_t index, std::string_view lead, std::string_view text) {
  return core::fail(entry_error(index, lead, text));
}

// Interior Merkle node hash: SHA-256 over 0x01, then the left child, then the right child. Leaves
// use prefix 0x00 instead, as verify_tlog_entry builds them.
Bytes node_hash(ByteView left, ByteView right) {
  Bytes input;
  input.reserve(1 + left.size() + right.size());
  input.push_back(0x01);
  input.insert(input.end(), left.begin(), left.end());
  input.insert(input.end(), right.begin(), right.end());
  return sha256(input);
}

// Reads the body's members that every kind shares and compares them with the entry.
struct Body {
  JsonValue doc;
  const JsonValue* spec = nullptr;
};

// The PEM certificate carried as base64, as Rekor v1 bodies write verifiers.
bool same_pem_certificate(JsonFields& f, const JsonValue& parent, std::string_view path, std::string_view key,
                          ByteView leaf_der) {
  // The member holds base64 of PEM text. It is decoded twice, base64 then PEM, before being
  // compared as DER with the signing certificate.
  auto pem = f.bytes(parent, path, key, true);
  if (!pem) return false;
  auto der = pem_certificate_der(text_of(*pem));
  if (!der) return f.fail(fmt::format("`{}` is not one PEM certificate", json_path(path, key)));
  if (!same_bytes(*der, leaf_der)) return f.fail("its verifier is not the bundle's signing certificate");
  return true;
}

bool same_bytes_member(JsonFields& f, const JsonValue& parent, std::string_view path, std::string_view key,
                       ByteView expected, std::string_view what) {
  auto got = f.bytes(parent, path, key, true);
  if (!got) return false;
  // Returns false through fail so callers can stop, but most callers ignore the result and rely on
  // f.ok() instead.
  if (!same_bytes(*got, expected)) return f.fail(fmt::format("its {} differs from the bundle's", what));
  return true;
}

bool expect_text(JsonFields& f, const JsonValue& parent, std::string_view path, std::string_view key,
                 std::string_view expected, std::string_view what) {
  auto got = f.text(parent, path, key, true);
  if (!got) return false;
  if (*got != expected) {
    return f.fail(fmt::format("its {} {} is not {}", what, core::quoted(*got), core::quoted(expected)));
  }
  return true;
}

// hashedrekord 0.0.1: hex digest, base64 signature, base64 PEM certificate.
void check_hashedrekord_v001(JsonFields& f, const JsonValue& spec, const SignedContent& c) {
  // Each lookup is required, so a null pointer always comes with a recorded fault. The f.ok() test
  // below therefore guards every dereference of data, hash and sig.
  const JsonValue* data = f.object(spec, "spec", "data", true);
  const JsonValue* hash = data ? f.object(*data, "spec.data", "hash", true) : nullptr;
  const JsonValue* sig = f.object(spec, "spec", "signature", true);
  if (!f.ok()) return;
  expect_text(f, *hash, "spec.data.hash", "algorithm", "sha256", "hash algorithm");
  // 0.0.1 writes the digest as lowercase hex. The match is exact text, so uppercase hex in the
  // body fails.
  expect_text(f, *hash, "spec.data.hash", "value", core::hex_lower(c.signed_digest), "artifact digest");
  same_bytes_member(f, *sig, "spec.signature", "content", c.signature, "signature");
  const JsonValue* key = f.object(*sig, "spec.signature", "publicKey", true);
  if (key) same_pem_certificate(f, *key, "spec.signature.publicKey", "content", c.leaf_der);
}

// The verifier of a 0.0.2 body: the signing certificate's DER.
void check_v002_verifier(JsonFields& f, const JsonValue& signature, const std::string& path, const SignedContent& c) {
  // Missing members stop the check early. The fault is already recorded by the required lookup.
  const JsonValue* verifier = f.object(signature, path, "verifier", true);
  if (!verifier) return;
  std::string vpath = json_path(path, "verifier");
  const JsonValue* cert = f.object(*verifier, vpath, "x509Certificate", true);
  if (!cert) return;
  same_bytes_member(f, *cert, json_path(vpath, "x509Certificate"), "rawBytes", c.leaf_der, "verifier");
}

void check_hashedrekord_v002(JsonFields& f, const JsonValue& spec, const SignedContent& c) {
  const JsonValue* inner = f.object(spec, "spec", "hashedRekordV002", true);
  if (!inner) return;
  const std::string path = "spec.hashedRekordV002";
  const JsonValue* data = f.object(*inner, path, "data", true);
  const JsonValue* sig = f.object(*inner, path, "signature", true);
  if (!f.ok()) return;
  expect_text(f, *data, path + ".data", "algorithm", "SHA2_256", "hash algorithm");
  // Unlike 0.0.1, 0.0.2 carries the digest as base64 bytes, and names the algorithm "SHA2_256"
  // rather than "sha256".
  same_bytes_member(f, *data, path + ".data", "digest", c.signed_digest, "signed digest");
  same_bytes_member(f, *sig, path + ".signature", "content", c.signature, "signature");
  check_v002_verifier(f, *sig, path + ".signature", c);
}

// The entry must list exactly one signature object, the one the bundle carries. An empty list or
// extras fail.
const JsonValue* one_signature(JsonFields& f, const JsonValue& parent, const std::string& path) {
  const JsonValue* sigs = f.array(parent, path, "signatures", true);
  if (!sigs) return nullptr;
  if (sigs->items.size() != 1) {
    f.fail(fmt::format("it records {} signatures, the envelope one", sigs->items.size()));
    return nullptr;
  }
  std::string item = json_path(json_path(path, "signatures"), 0);
  return f.is_object(sigs->items[0], item) ? &sigs->items[0] : nullptr;
}

void check_dsse_v001(JsonFields& f, const JsonValue& spec, const SignedContent& c, const DsseEnvelope& envelope) {
  const JsonValue* hash = f.object(spec, "spec", "payloadHash", true);
  if (!hash) return;
  expect_text(f, *hash, "spec.payloadHash", "algorithm", "sha256", "hash algorithm");
  // dsse 0.0.1 hashes the envelope payload, not the signed digest, and writes it in lowercase hex.
  expect_text(f, *hash, "spec.payloadHash", "value", core::hex_lower(sha256(envelope.payload)), "payload hash");
  const JsonValue* sig = one_signature(f, spec, "spec");
  if (!sig) return;
  same_bytes_member(f, *sig, "spec.signatures[0]", "signature", c.signature, "signature");
  same_pem_certificate(f, *sig, "spec.signatures[0]", "verifier", c.leaf_der);
}

void check_dsse_v002(JsonFields& f, const JsonValue& spec, const SignedContent& c, const DsseEnvelope& envelope) {
  const JsonValue* inner = f.object(spec, "spec", "dsseV002", true);
  if (!inner) return;
  const std::string path = "spec.dsseV002";
  const JsonValue* hash = f.object(*inner, path, "payloadHash", true);
  if (!hash) return;
  expect_text(f, *hash, path + ".payloadHash", "algorithm", "SHA2_256", "hash algorithm");
  same_bytes_member(f, *hash, path + ".payloadHash", "digest", sha256(envelope.payload), "payload hash");
  const JsonValue* sig = one_signature(f, *inner, path);
  if (!sig) return;
  same_bytes_member(f, *sig, path + ".signatures[0]", "content", c.signature, "signature");
  check_v002_verifier(f, *sig, path + ".signatures[0]", c);
}

// Three gates in order: a known kind and version, a kind that fits the bundle's content, then the
// parsed body matched member by member.
core::Result<void> check_body(const TlogEntry& entry, std::size_t index, const SignedContent& c) {
  const auto* envelope = std::get_if<DsseEnvelope>(&c.bundle->content);
  bool known = (entry.kind == "hashedrekord" && (entry.version == "0.0.1" || entry.version == "0.0.2")) ||
               (entry.kind == "dsse" && (entry.version == "0.0.1" || entry.version == "0.0.2"));
  if (!known) {
    return entry_fail(index, "Bundle error: ",
                      fmt::format("the entry kind {} version {} is not one this verifier checks",
                                  core::quoted(entry.kind), core::quoted(entry.version)));
  }
  // A DSSE envelope is recorded as dsse (0.0.1 on Rekor v1, 0.0.2) or, on Rekor v2, as a
  // hashedrekord 0.0.2 over its PAE; a message signature only as hashedrekord.
  bool fits = envelope != nullptr ? (entry.kind == "dsse" || entry.version == "0.0.2") : entry.kind == "hashedrekord";
  if (!fits) {
    return entry_fail(index, "Verification error: ",
                      fmt::format("a {} {} entry does not record a {}", entry.kind, entry.version,
                                  envelope ? "DSSE envelope" : "message signature"));
  }
  auto doc = parse_json(text_of(entry.body));
  if (!doc) return entry_fail(index, "Bundle error: ", fmt::format("its body doesn't parse: {}", doc.error().message()));
  JsonFields f;
  // kind and apiVersion must repeat the entry's own kind and version, so a body cannot be read
  // under a kind it does not claim.
  if (f.is_object(*doc, "the body")) {
    expect_text(f, *doc, "", "kind", entry.kind, "body kind");
    expect_text(f, *doc, "", "apiVersion", entry.version, "body version");
    const JsonValue* spec = f.object(*doc, "", "spec", true);
    // spec was required, so ok() here means spec is non-null.
    if (f.ok()) {
      if (entry.kind == "hashedrekord") {
        entry.version == "0.0.1" ? check_hashedrekord_v001(f, *spec, c) : check_hashedrekord_v002(f, *spec, c);
      } else {
        entry.version == "0.0.1" ? check_dsse_v001(f, *spec, c, *envelope) : check_dsse_v002(f, *spec, c, *envelope);
      }
    }
  }
  if (!f.ok()) return entry_fail(index, "Verification error: ", fmt::format("its body does not match the bundle: {}", f.fault()));
  return {};
}

// A signed note: its text (through the blank line's first line feed) and signature lines.
core::Result<void> verify_checkpoint(const LogKey& log, std::string_view note, const InclusionProof& proof,
                                     std::size_t index) {
  // Every checkpoint failure is a verification error prefixed with "checkpoint ".
  auto bad = [&](const std::string& text) { return entry_fail(index, "Verification error: ", "checkpoint " + text); };
  std::size_t split = note.find("\n\n");
  if (split == std::string_view::npos) return bad("has no signature block");
  // The signed text keeps the first line feed of the blank line, so it ends with '\n'. The line
  // loop below therefore always finds a line feed and never sees npos.
  std::string_view text = note.substr(0, split + 1);
  std::string_view sigs = note.substr(split + 2);
  // The body: origin, tree size, base64 root hash, then optional extension lines.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Lines past the third are extensions, kept in the signed text but not read.
  if (lines.size() < 3 || lines[0].empty()) return bad("does not have an origin, a size and a root hash");
  auto size = parse_int64(lines[1]);
  auto root = core::base64_decode_strict(lines[2]);
  if (!size || !root) return bad("has a malformed size or root hash");
  // Signature lines: "— <name> <base64(key hint, signature)>".
  constexpr std::string_view dash = "\xE2\x80\x94 ";
  // Requiring a final line feed guarantees the loop below always finds one.
  if (sigs.empty() || !sigs.ends_with('\n')) return bad("has no signature lines");
  bool signed_by_log = false;
  for (std::size_t at = 0; at < sigs.size();) {
    std::size_t nl = sigs.find('\n', at);
    std::string_view line = sigs.substr(at, nl - at);
    at = nl + 1;
    if (!line.starts_with(dash)) return bad("has a malformed signature line");
    line.remove_prefix(dash.size());
    std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) return bad("has a malformed signature line");
    std::string_view name = line.substr(0, space);
    auto blob = core::base64_decode_strict(line.substr(space + 1));
    if (!blob || blob->size() < 5) return bad("has a malformed signature line");
    // The first four bytes are a key hint and must match the start of the log's id. Lines from
    // other signers are skipped rather than refused, but they must still be well formed.
    if (!same_bytes(ByteView(*blob).first(4), ByteView(log.id).first(4))) continue;
    if (name != log.note_name) continue;
    // The rest of the blob after the hint is the signature over the exact note text. One matching
    // line that fails verification ends the check, with no fallback to a later line.
    if (!verify_signature(log.key.get(), view(text), ByteView(*blob).subspan(4))) {
      return bad("signature does not verify under the log's key");
    }
    signed_by_log = true;
    break;
  }
  if (!signed_by_log) return bad("carries no signature by the entry's log");
  // The checkpoint must commit to the same tree the inclusion proof was computed against, both its
  // size and its root.
  if (*size != proof.tree_size) {
    return bad(fmt::format("size {} is not the proof's tree size {}", *size, proof.tree_size));
  }
  if (!same_bytes(*root, proof.root_hash)) return bad("root hash is not the proof's root hash");
  return {};
}

}  // namespace

// Rebuilds the JSON whose signature is the signed entry timestamp. The byte layout must match the
// log's exactly, which is why the format string is fixed rather than built by a serializer.
std::string set_payload(ByteView body, std::int64_t integrated_time, ByteView log_id, std::int64_t log_index) {
  // Keys in canonical (sorted) order; base64 and hex need no escaping.
  return fmt::format(R"({{"body":"{}","integratedTime":{},"logID":"{}","logIndex":{}}})", core::base64_encode(body),
                     integrated_time, core::hex_lower(log_id), log_index);
}

// Recomputes a Merkle root from a leaf hash and its audit path, in the RFC 6962 style. fn walks
// the leaf's position up the tree, and sn walks the last leaf's position.
std::optional<Bytes> inclusion_root(ByteView leaf_hash, std::int64_t index, std::int64_t size,
                                    const std::vector<Bytes>& path) {
  if (index < 0 || size <= 0 || index >= size) return std::nullopt;
  auto fn = static_cast<std::uint64_t>(index);
  // Example: index 2 of size 3 starts fn=2, sn=2. The single path hash goes on the left because
  // fn==sn. The inner loop then shifts both to 1, and the final shift leaves sn=0, so the root is
  // accepted.
  auto sn = static_cast<std::uint64_t>(size - 1);
  Bytes r(leaf_hash.begin(), leaf_hash.end());
  for (const Bytes& p : path) {
    // A path longer than the tree's height reaches sn==0 early and is refused. So is any hash that
    // is not 32 bytes.
    if (sn == 0 || p.size() != 32) return std::nullopt;
    if ((fn & 1) != 0 || fn == sn) {
      r = node_hash(p, r);
      if ((fn & 1) == 0) {
        // When fn is the last node on its level but even, it has no right sibling there. Both
        // indices climb until fn is odd or zero, skipping the levels where it is simply promoted.
        while ((fn & 1) == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      // Example: index 0 of size 2 has fn=0, sn=1. The sibling goes on the right, and both shift
      // to 0.
      r = node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A path too short to reach the root leaves sn nonzero and fails.
  if (sn != 0) return std::nullopt;
  return r;
}

core::Result<std::optional<UnixMillis>> verify_tlog_entry(const TrustMaterial& trust, const TlogEntry& entry,
                                                          std::size_t index, const SignedContent& c) {
  // The entry's log must be one the trusted root lists, and its key signs both the timestamp and
  // the checkpoint.
  const LogKey* log = trust.tlog(entry.log_id);
  if (log == nullptr) {
    return core::fail(sig_error(fmt::format("Trust root error: transparency log entry {} names the log {}, "
                                            "which the trusted root does not know",
                                            index, core::base64_encode(entry.log_id))));
  }
  if (auto body = check_body(entry, index, c); !body) return core::fail(body.error());

  BundleVersion version = c.bundle->version;
  // Version 0.1 bundles must carry a signed entry timestamp. Later versions must carry a proof
  // with a checkpoint. Either may carry both, and whatever is present is checked.
  if (version == BundleVersion::V0_1 && !entry.signed_entry_timestamp) {
    return core::fail(entry_error(index, "Bundle error: ", "a version 0.1 bundle needs a signed entry timestamp"));
  }
  if (version != BundleVersion::V0_1 && (!entry.proof || !entry.proof->checkpoint)) {
    return core::fail(
        entry_error(index, "Bundle error: ", "bundles after version 0.1 need an inclusion proof with a checkpoint"));
  }

  std::optional<UnixMillis> proven;
  if (entry.signed_entry_timestamp) {
    std::string payload = set_payload(entry.body, entry.integrated_time, entry.log_id, entry.log_index);
    if (!verify_signature(log->key.get(), view(payload), *entry.signed_entry_timestamp)) {
      return core::fail(entry_error(index, "Verification error: ", "its signed entry timestamp does not verify"));
    }
    // integratedTime is in seconds, scaled to milliseconds to match UnixMillis.
    proven = entry.integrated_time * 1000;
  }

  if (entry.proof) {
    const InclusionProof& proof = *entry.proof;
    Bytes leaf;
    // The leaf hash is SHA-256 of 0x00 followed by the raw body bytes.
    leaf.reserve(entry.body.size() + 1);
    leaf.push_back(0x00);
    leaf.insert(leaf.end(), entry.body.begin(), entry.body.end());
    auto root = inclusion_root(sha256(leaf), proof.log_index, proof.tree_size, proof.hashes);
    if (!root || !same_bytes(*root, proof.root_hash)) {
      return core::fail(
          entry_error(index, "Verification error: ", "its inclusion proof does not lead to the proof's root hash"));
    }
    // Reached for 0.1 bundles too: any proof present must carry a checkpoint, even though that
    // version does not require a proof.
    if (!proof.checkpoint) {
      return core::fail(entry_error(index, "Bundle error: ", "its inclusion proof has no checkpoint"));
    }
    if (auto e = verify_checkpoint(*log, *proof.checkpoint, proof, index); !e) return core::fail(e.error());
  }
  // A time is returned only when a signed entry timestamp was verified. A proof alone yields an
  // empty optional, since the checkpoint carries no time.
  return proven;
}

}  // namespace tarnwick::edges::sigstore
