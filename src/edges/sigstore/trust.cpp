/*
 * Reads a Sigstore trusted-root JSON document into plain records, then turns those records into
 * parsed keys and certificates that the bundle checks look up. read_trusted_root walks the
 * document with a single JsonFields, and its fault is checked once at the end. The data goes from
 * text to TrustedRoot (read_logs, read_authorities, read_window), then to TrustMaterial
 * (build_logs, build_authorities). That second step refuses unknown key types and hash algorithms,
 * duplicate or mismatched log ids, and empty chains. trust_material_from_json and
 * load_trust_material chain the two steps, and TrustMaterial's lookups scan their lists for an
 * exact log id.
 */
#include "edges/sigstore/trust.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/sigstore/json_tree.hpp"
#include "sigstore/embedded_trusted_root.hpp"

namespace tarnwick::edges::sigstore {

namespace {

core::Error root_error(std::string text) { return core::Error::make(core::ErrorKind::Protocol, std::move(text)); }

// Reads the required `validFor` object under parent; `start` is required and `end` optional, so a
// window without an end keeps Window's default end. An end equal to the start passes, since only
// an end strictly before it fails.
std::optional<Window> read_window(JsonFields& f, const JsonValue& parent, const std::string& path) {
  const JsonValue* valid = f.object(parent, path, "validFor", true);
  if (valid == nullptr) return std::nullopt;
  std::string vpath = json_path(path, "validFor");
  auto start = f.text(*valid, vpath, "start", true);
  auto end = f.text(*valid, vpath, "end", false);
  // Both text reads run before this one check, and start is dereferenced only after it passes.
  if (!f.ok()) return std::nullopt;
  Window window;
  auto s = parse_rfc3339(*start);
  if (!s) {
    f.fail(fmt::format("`{}.start` is not an RFC 3339 time", vpath));
    return std::nullopt;
  }
  window.start = *s;
  if (end) {
    auto e = parse_rfc3339(*end);
    if (!e || *e < *s) {
      f.fail(fmt::format("`{}.end` is not an RFC 3339 time after the start", vpath));
      return std::nullopt;
    }
    window.end = *e;
  }
  return window;
}

// Appends one RootLog per object in the document's `key` list. An entry that fails a read is not
// appended, and its fault stays in f for the caller's f.ok() check. Whether the list is empty is
// judged later, in build_trust_material.
void read_logs(JsonFields& f, const JsonValue& doc, std::string_view key, std::vector<RootLog>& out) {
  f.each_object(doc, "", key, false, [&](const JsonValue& item, const std::string& path) {
    RootLog log;
    log.base_url = f.text(item, path, "baseUrl", true).value_or("");
    log.hash_algorithm = f.text(item, path, "hashAlgorithm", true).value_or("");
    const JsonValue* key_value = f.object(item, path, "publicKey", true);
    const JsonValue* log_id = f.object(item, path, "logId", true);
    // key_value and log_id are dereferenced below, so this check must come first to show both
    // objects were found.
    if (!f.ok()) return;
    std::string kpath = json_path(path, "publicKey");
    log.public_key = f.bytes(*key_value, kpath, "rawBytes", true).value_or(Bytes{});
    log.key_details = f.text(*key_value, kpath, "keyDetails", true).value_or("");
    auto window = read_window(f, *key_value, kpath);
    log.log_id = f.bytes(*log_id, json_path(path, "logId"), "keyId", true).value_or(Bytes{});
    // Covers the byte reads and read_window together; window is dereferenced only after this
    // check.
    if (!f.ok()) return;
    log.valid = *window;
    out.push_back(std::move(log));
  });
}

// Uses the same pattern as read_logs. `uri` is optional and is not carried into Authority later.
// Certificates are appended in document order, so the chain keeps the root's leaf-most-first
// order.
void read_authorities(JsonFields& f, const JsonValue& doc, std::string_view key, std::vector<RootAuthority>& out) {
  f.each_object(doc, "", key, false, [&](const JsonValue& item, const std::string& path) {
    RootAuthority authority;
    authority.uri = f.text(item, path, "uri", false).value_or("");
    const JsonValue* chain = f.object(item, path, "certChain", true);
    auto window = read_window(f, item, path);
    if (!f.ok()) return;
    f.each_object(*chain, json_path(path, "certChain"), "certificates", false,
                  [&](const JsonValue& cert, const std::string& cert_path) {
                    authority.chain.push_back(f.bytes(cert, cert_path, "rawBytes", true).value_or(Bytes{}));
                  });
    if (!f.ok()) return;
    authority.valid = *window;
    out.push_back(std::move(authority));
  });
}

// Any text other than these two yields nullopt, and build_logs then refuses the log.
std::optional<KeyKind> kind_of_details(std::string_view details) {
  if (details == "PKIX_ECDSA_P256_SHA_256") return KeyKind::EcdsaP256Sha256;
  if (details == "PKIX_ED25519") return KeyKind::Ed25519;
  return std::nullopt;
}

std::string note_name_of(std::string_view base_url) {
  std::string_view name = base_url;
  if (auto at = name.find("://"); at != std::string_view::npos) name.remove_prefix(at + 3);
  while (name.ends_with('/')) name.remove_suffix(1);
  return std::string(name);
}

// Duplicate ids are checked across the whole list first, so a repeat is reported even when an
// entry would also fail its key checks. Then, per entry, in this order: the hash algorithm must be
// SHA2_256, the key details a known kind, the key bytes must parse, and the stored id must equal
// the computed one. Messages name the member and index, e.g. "tlogs[2]".
core::Result<std::vector<LogKey>> build_logs(const std::vector<RootLog>& logs, std::string_view member) {
  std::vector<LogKey> out;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (same_bytes(logs[j].log_id, logs[i].log_id)) {
        return core::fail(root_error(fmt::format("duplicate log id {} in {}", core::base64_encode(logs[i].log_id), member)));
      }
    }
  }
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const RootLog& log = logs[i];
    std::string what = fmt::format("the key of {}[{}]", member, i);
    if (log.hash_algorithm != "SHA2_256") {
      return core::fail(root_error(fmt::format("{}[{}] uses the hash algorithm {}, which this verifier does not check",
                                               member, i, core::quoted(log.hash_algorithm))));
    }
    auto kind = kind_of_details(log.key_details);
    if (!kind) {
      return core::fail(root_error(fmt::format("{}[{}] has the key type {}, which this verifier does not check",
                                               member, i, core::quoted(log.key_details))));
    }
    auto key = read_public_key(log.public_key, *kind, what);
    if (!key) return core::fail(root_error(key.error().message()));
    LogKey entry{log.log_id, *kind, *key, log.valid, note_name_of(log.base_url)};
    // For Ed25519 the id depends on note_name, so the entry is built with its note name before
    // this comparison.
    auto expected = log_id_for(entry, log.public_key);
    if (!expected || !same_bytes(*expected, log.log_id)) {
      return core::fail(root_error(fmt::format("{}[{}] has the log id {}, which is not the id of its key", member, i,
                                               core::base64_encode(log.log_id))));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Any empty chain or any certificate that read_certificate refuses fails the whole list. Messages
// name the position, e.g. "certificate 1 of certificateAuthorities[0]".
core::Result<std::vector<Authority>> build_authorities(const std::vector<RootAuthority>& list, std::string_view member) {
  std::vector<Authority> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].chain.empty()) {
      return core::fail(root_error(fmt::format("{}[{}] has an empty certificate chain", member, i)));
    }
    Authority authority{{}, list[i].valid};
    for (std::size_t c = 0; c < list[i].chain.size(); ++c) {
      auto cert = read_certificate(list[i].chain[c], fmt::format("certificate {} of {}[{}]", c, member, i));
      if (!cert) return core::fail(root_error(cert.error().message()));
      authority.chain.push_back(*cert);
    }
    out.push_back(std::move(authority));
  }
  return out;
}

// Linear scan returning the first exact match or nullptr; build_logs refuses duplicate ids, so at
// most one entry matches.
const LogKey* find_log(const std::vector<LogKey>& logs, ByteView id) noexcept {
  for (const LogKey& log : logs) {
    if (same_bytes(log.id, id)) return &log;
  }
  return nullptr;
}

}  // namespace

const LogKey* TrustMaterial::tlog(ByteView id) const noexcept { return find_log(tlogs, id); }
const LogKey* TrustMaterial::ctlog(ByteView id) const noexcept { return find_log(ctlogs, id); }

// ECDSA keys get the SHA-256 of the DER bytes passed in. Ed25519 keys hash the note name, a line
// feed, 0x01 and the 32-byte raw key: name "log.example" gives an 11 + 1 + 1 + 32 = 45-byte input.
// The result is empty only when the raw key cannot be extracted.
std::optional<Bytes> log_id_for(const LogKey& key, ByteView der) {
  if (key.kind != KeyKind::Ed25519) return sha256(der);
  auto raw = raw_public_key(key.key.get());
  if (!raw) return std::nullopt;
  std::string input = key.note_name;
  input += '\n';
  input += '\x01';
  input.append(reinterpret_cast<const char*>(raw->data()), raw->size());
  return sha256(std::string_view(input));
}

// JSON syntax errors come back as the parser reports them, and field faults go through root_error.
// The media type must equal kTrustedRootMediaType exactly, but it is compared only after mediaType
// was read, so a read fault is reported instead of a mismatch.
core::Result<TrustedRoot> read_trusted_root(std::string_view json) {
  auto doc = parse_json(json);
  if (!doc) return core::fail(doc.error());
  JsonFields f;
  TrustedRoot root;
  if (f.is_object(*doc, "the document")) {
    root.media_type = f.text(*doc, "", "mediaType", true).value_or("");
    if (f.ok() && root.media_type != kTrustedRootMediaType) {
      f.fail(fmt::format("unsupported media type {}", core::quoted(root.media_type)));
    }
    read_logs(f, *doc, "tlogs", root.tlogs);
    read_authorities(f, *doc, "certificateAuthorities", root.certificate_authorities);
    read_logs(f, *doc, "ctlogs", root.ctlogs);
    read_authorities(f, *doc, "timestampAuthorities", root.timestamp_authorities);
  }
  if (!f.ok()) return core::fail(root_error(f.fault()));
  return root;
}

// Builds tlogs, ctlogs, CAs and TSAs in that order and returns the first failure. Timestamp
// authorities may be empty; each of the other three needs an entry, with one message whichever is
// missing.
core::Result<TrustMaterial> build_trust_material(const TrustedRoot& root) {
  TrustMaterial trust;
  auto tlogs = build_logs(root.tlogs, "tlogs");
  if (!tlogs) return core::fail(tlogs.error());
  auto ctlogs = build_logs(root.ctlogs, "ctlogs");
  if (!ctlogs) return core::fail(ctlogs.error());
  auto cas = build_authorities(root.certificate_authorities, "certificateAuthorities");
  if (!cas) return core::fail(cas.error());
  auto tsas = build_authorities(root.timestamp_authorities, "timestampAuthorities");
  if (!tsas) return core::fail(tsas.error());
  if (tlogs->empty() || cas->empty() || ctlogs->empty()) {
    return core::fail(root_error("the root names no transparency log, certificate authority or CT log"));
  }
  trust.tlogs = std::move(*tlogs);
  trust.ctlogs = std::move(*ctlogs);
  trust.certificate_authorities = std::move(*cas);
  trust.timestamp_authorities = std::move(*tsas);
  return trust;
}

core::Result<TrustMaterial> trust_material_from_json(std::string_view json) {
  auto root = read_trusted_root(json);
  if (!root) return core::fail(root.error());
  return build_trust_material(*root);
}

std::string_view embedded_trusted_root() noexcept { return embedded::kTrustedRoot; }

// The no-argument form passes the embedded text to the overload below.
core::Result<TrustMaterial> load_trust_material() { return load_trust_material(embedded_trusted_root()); }

// The prefix naming the embedded root is added to every failure, even when a different text was
// passed in.
core::Result<TrustMaterial> load_trust_material(std::string_view root_json) {
  auto trust = trust_material_from_json(root_json);
  if (!trust) {
    return core::fail(root_error(fmt::format("the embedded Sigstore trusted root: {}", trust.error().message())));
  }
  return trust;
}

}  // namespace tarnwick::edges::sigstore
