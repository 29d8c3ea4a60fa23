// The signing certificate: its chain to an authority of the root at a proven time, its key
// usages, its embedded SCT, and its identity and OIDC issuer.
#include <fmt/format.h>
#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "core/text.hpp"
#include "edges/sigstore/checks.hpp"

namespace tarnwick::edges::sigstore {

namespace {

// Deleters for handles owned only inside this file, so a unique_ptr frees them on every return
// path.
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const noexcept { X509_STORE_CTX_free(p); }
};
struct SctListFree {
  void operator()(STACK_OF(SCT) * p) const noexcept { SCT_LIST_free(p); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* p) const noexcept { ASN1_OBJECT_free(p); }
};

// Callers supply the whole text, including its lead word where they want one.
core::Error cert_error(std::string text) { return sig_error(std::move(text)); }

// Verifies the leaf against one authority at `t`; answers the issuer or the reason.
std::variant<SharedX509, std::string> chain_to(const Authority& ca, X509* leaf, UnixMillis t) {
  // A fresh store per call holds only the authority's last certificate as anchor; the others go on
  // a stack that borrows them, so ca.chain must be non-empty and outlive the context. An
  // allocation failure comes back as a reason string, not an error.
  X509StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return std::string("out of memory");
  X509_STORE_add_cert(store.get(), ca.chain.back().get());
  for (std::size_t i = 0; i + 1 < ca.chain.size(); ++i) sk_X509_push(untrusted.get(), ca.chain[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) return std::string("out of memory");
  // The check runs at t in whole seconds, truncated; t = 1700000000999 checks at 1700000000.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(t / 1000));
  int ok = X509_verify_cert(ctx.get());
  // The verdict is read from the context's error code, so the queue is emptied to keep later
  // openssl_reason calls from reporting this failure.
  ERR_clear_error();
  if (ok != 1) return std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  // Entry 0 of the built chain is the leaf, so at least two entries are needed to have an issuer.
  if (chain == nullptr || sk_X509_num(chain) < 2) return std::string("the certificate is its own anchor");
  X509* issuer = sk_X509_value(chain, 1);
  // The built chain belongs to ctx, which is freed on return; this extra reference keeps the
  // issuer alive inside the returned SharedX509.
  X509_up_ref(issuer);
  return SharedX509(issuer, X509Free{});
}

// The issuer's SubjectPublicKeyInfo for the SCT's key hash; an empty result makes
// verify_embedded_sct refuse the precertificate.
Bytes public_key_der(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  if (len <= 0) return {};
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// One DER element: where its content starts and how long it is (definite lengths only).
struct Tlv {
  // One byte, so tag numbers that need more than one byte are not read.
  std::uint8_t tag = 0;
  std::size_t content = 0;
  std::size_t length = 0;
  std::size_t end() const noexcept { return content + length; }
};

// Everything, content included, must end by `limit`. Short form: the second byte is the length.
// Long form: its low seven bits count one to four length bytes, so 30 82 01 2c gives length 300
// with content at at + 4; a count of zero or above four is refused.
std::optional<Tlv> read_tlv(ByteView der, std::size_t at, std::size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  Tlv tlv{der[at], at + 2, der[at + 1]};
  if (tlv.length & 0x80) {
    std::size_t count = tlv.length & 0x7f;
    if (count == 0 || count > 4 || at + 2 + count > limit) return std::nullopt;
    tlv.length = 0;
    for (std::size_t i = 0; i < count; ++i) tlv.length = (tlv.length << 8) | der[at + 2 + i];
    tlv.content = at + 2 + count;
  }
  if (tlv.end() > limit) return std::nullopt;
  return tlv;
}

// Minimal DER length: below 128 one byte, else 0x80 plus a byte count and big-endian bytes, so 300
// becomes 82 01 2c and 127 stays 7f.
void put_tlv(Bytes& out, std::uint8_t tag, const Bytes& content) {
  out.push_back(tag);
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    int bytes = n > 0xffffff ? 4 : n > 0xffff ? 3 : n > 0xff ? 2 : 1;
    out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
}

// The TBS of the precertificate the log signed: the certificate's TBS without its SCT list,
// cut from the DER as read (re-encoding through OpenSSL would decode the whole certificate
// again).
std::optional<Bytes> precert_tbs(ByteView der) {
  // Matched against the first bytes of each extension's content.
  static constexpr std::uint8_t kSctOid[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0xd6, 0x79, 0x02, 0x04, 0x02};
  // Only the TBS content is walked, so the signature algorithm and signature after it are left
  // out.
  auto cert = read_tlv(der, 0, der.size());
  if (!cert || cert->tag != 0x30) return std::nullopt;
  auto tbs = read_tlv(der, cert->content, cert->end());
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  Bytes content;
  bool removed = false;
  for (std::size_t at = tbs->content; at < tbs->end();) {
    auto field = read_tlv(der, at, tbs->end());
    if (!field) return std::nullopt;
    // Every field but the [3] extensions wrapper is copied byte for byte.
    if (field->tag != 0xa3) {
      content.insert(content.end(), der.begin() + at, der.begin() + field->end());
      at = field->end();
      continue;
    }
    auto list = read_tlv(der, field->content, field->end());
    // The SEQUENCE inside [3] must fill it exactly.
    if (!list || list->tag != 0x30 || list->end() != field->end()) return std::nullopt;
    Bytes kept;
    for (std::size_t e = list->content; e < list->end();) {
      auto ext = read_tlv(der, e, list->end());
      if (!ext || ext->tag != 0x30) return std::nullopt;
      ByteView inner = der.subspan(ext->content, ext->length);
      // Only the first matching extension is dropped; any later match is kept.
      if (!removed && inner.size() >= sizeof kSctOid && same_bytes(inner.first(sizeof kSctOid), kSctOid)) {
        removed = true;
      } else {
        kept.insert(kept.end(), der.begin() + e, der.begin() + ext->end());
      }
      e = ext->end();
    }
    // Dropping an extension shrinks both lengths, so the SEQUENCE and [3] headers are written anew
    // rather than copied.
    Bytes sequence;
    put_tlv(sequence, 0x30, kept);
    put_tlv(content, 0xa3, sequence);
    at = field->end();
  }
  // With nothing removed there is no precertificate to rebuild.
  if (!removed) return std::nullopt;
  Bytes out;
  put_tlv(out, 0x30, content);
  return out;
}

// Writes the low `bytes` bytes big-endian, so value 1 with two bytes gives 00 01; higher bits are
// dropped.
void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Copies the raw bytes by the string's own length, so embedded NULs stay and no encoding is
// checked.
std::string asn1_text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// The extension of the given OID; an error when it appears more than once.
core::Result<X509_EXTENSION*> single_extension(X509* leaf, const char* oid) {
  // The flag 1 reads the text only as a dotted OID, never as a name.
  std::unique_ptr<ASN1_OBJECT, ObjFree> obj(OBJ_txt2obj(oid, 1));
  if (!obj) return core::fail(cert_error("Crypto error: out of memory"));
  int at = X509_get_ext_by_OBJ(leaf, obj.get(), -1);
  // Absence is a success carrying nullptr; each caller decides whether the extension is required.
  if (at < 0) return static_cast<X509_EXTENSION*>(nullptr);
  // The search resumes after `at`, so any second copy fails.
  if (X509_get_ext_by_OBJ(leaf, obj.get(), at) >= 0) {
    return core::fail(cert_error(fmt::format("Crypto error: the signing certificate carries the extension {} twice", oid)));
  }
  return X509_get_ext(leaf, at);
}

}  // namespace

core::Result<SharedX509> verify_chain_at(const TrustMaterial& trust, X509* leaf, UnixMillis t) {
  // Kept only when no authority's window holds t; otherwise each failure replaces it, so the last
  // authority tried supplies the reason.
  std::string reason = "no certificate authority of the trusted root was valid then";
  for (const Authority& ca : trust.certificate_authorities) {
    // Authorities are tried in order and the first that chains wins.
    if (!ca.valid.contains(t)) continue;
    auto outcome = chain_to(ca, leaf, t);
    if (auto* issuer = std::get_if<SharedX509>(&outcome)) return *issuer;
    reason = std::get<std::string>(outcome);
  }
  return core::fail(cert_error(fmt::format(
      "Verification error: the signing certificate does not chain to a trusted certificate authority at {}: {}",
      format_time(t), reason)));
}

core::Result<void> check_leaf_usage(X509* leaf) {
  // EXFLAG_INVALID marks extensions OpenSSL could not parse; it is checked first so the usage bits
  // below mean something.
  std::uint32_t flags = X509_get_extension_flags(leaf);
  if ((flags & EXFLAG_INVALID) != 0) return core::fail(cert_error("Crypto error: the signing certificate's extensions are malformed"));
  // Any non-zero answer, meaning OpenSSL treats it as able to act as a CA, fails.
  if (X509_check_ca(leaf) != 0) {
    return core::fail(cert_error("Verification error: the signing certificate is a CA certificate, not a leaf"));
  }
  // An absent extension fails the same way as one without the bit.
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
    return core::fail(cert_error("Verification error: the signing certificate is not for code signing (no codeSigning extended key usage)"));
  }
  if ((flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) == 0) {
    return core::fail(cert_error("Verification error: the signing certificate's key usage lacks digitalSignature"));
  }
  return {};
}

core::Result<void> verify_embedded_sct(const TrustMaterial& trust, X509* leaf, ByteView leaf_der, X509* issuer) {
  // A duplicate fails inside single_extension; absence fails here.
  auto ext = single_extension(leaf, "1.3.6.1.4.1.11129.2.4.2");
  if (!ext) return core::fail(ext.error());
  if (*ext == nullptr) return core::fail(cert_error("Verification error: the signing certificate carries no embedded SCT"));
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(*ext);
  // The extension value is a DER OCTET STRING around the TLS-encoded list.
  const unsigned char* p = ASN1_STRING_get0_data(data);
  long len = ASN1_STRING_length(data);
  // Two layers must each be used up exactly, the DER OCTET STRING and then the TLS list inside it;
  // leftover bytes in either clear `exact`.
  ASN1_OCTET_STRING* inner = d2i_ASN1_OCTET_STRING(nullptr, &p, len);
  bool exact = inner != nullptr && p == ASN1_STRING_get0_data(data) + len;
  std::unique_ptr<STACK_OF(SCT), SctListFree> scts;
  if (exact) {
    const unsigned char* q = ASN1_STRING_get0_data(inner);
    scts.reset(o2i_SCT_LIST(nullptr, &q, static_cast<size_t>(ASN1_STRING_length(inner))));
    exact = scts && q == ASN1_STRING_get0_data(inner) + ASN1_STRING_length(inner);
  }
  ASN1_OCTET_STRING_free(inner);
  ERR_clear_error();
  if (!exact) return core::fail(cert_error("Crypto error: the signing certificate's SCT list is malformed"));
  // Two SCTs, for example, fail with "carries 2 SCTs".
  if (sk_SCT_num(scts.get()) != 1) {
    return core::fail(cert_error(fmt::format("Verification error: the signing certificate carries {} SCTs; exactly one is checked",
                                             sk_SCT_num(scts.get()))));
  }
  SCT* sct = sk_SCT_value(scts.get(), 0);
  if (SCT_get_version(sct) != SCT_VERSION_V1) return core::fail(cert_error("Verification error: the embedded SCT is not version 1"));
  unsigned char* id = nullptr;
  size_t id_len = SCT_get0_log_id(sct, &id);
  const LogKey* log = trust.ctlog(ByteView(id, id_len));
  if (log == nullptr) {
    return core::fail(cert_error(fmt::format("Verification error: the embedded SCT is from the CT log {}, which the trusted root does not know",
                                             core::base64_encode(ByteView(id, id_len)))));
  }
  // SCT timestamps are epoch milliseconds, the unit of UnixMillis, so the log's window is checked
  // directly.
  auto timestamp = static_cast<UnixMillis>(SCT_get_timestamp(sct));
  if (!log->valid.contains(timestamp)) {
    return core::fail(cert_error(fmt::format("Verification error: the embedded SCT's CT log was not valid at {}", format_time(timestamp))));
  }
  // Both the SCT's own algorithm and the log's key kind must be ECDSA P-256 with SHA-256.
  if (SCT_get_signature_nid(sct) != NID_ecdsa_with_SHA256 || log->kind != KeyKind::EcdsaP256Sha256) {
    return core::fail(cert_error("Verification error: the embedded SCT is not an ECDSA P-256 SHA-256 signature"));
  }
  // The log signed the TBS without the SCT extension together with the issuer's key hash, so both
  // are rebuilt from the leaf as read and the issuer verify_chain_at found.
  auto tbs = precert_tbs(leaf_der);
  Bytes issuer_key = public_key_der(issuer);
  if (!tbs || issuer_key.empty()) return core::fail(cert_error("Crypto error: the precertificate cannot be rebuilt"));
  unsigned char* extensions = nullptr;
  size_t ext_len = SCT_get0_extensions(sct, &extensions);
  unsigned char* signature = nullptr;
  size_t sig_len = SCT_get0_signature(sct, &signature);
  // Layout: version, signature type, 8-byte timestamp, 2-byte entry type, 32-byte issuer key hash,
  // 3-byte TBS length and TBS, 2-byte extension length and extensions; a 1000-byte TBS with no
  // extensions gives 2+8+2+32+3+1000+2 = 1049 bytes.
  Bytes signed_data;
  signed_data.push_back(0);  // v1
  signed_data.push_back(0);  // certificate_timestamp
  put_be(signed_data, static_cast<std::uint64_t>(timestamp), 8);
  put_be(signed_data, 1, 2);  // precert_entry
  Bytes key_hash = sha256(issuer_key);
  signed_data.insert(signed_data.end(), key_hash.begin(), key_hash.end());
  put_be(signed_data, tbs->size(), 3);
  signed_data.insert(signed_data.end(), tbs->begin(), tbs->end());
  put_be(signed_data, ext_len, 2);
  if (ext_len > 0) signed_data.insert(signed_data.end(), extensions, extensions + ext_len);
  if (!verify_signature(log->key.get(), signed_data, ByteView(signature, sig_len))) {
    return core::fail(cert_error("Verification error: the embedded SCT's signature does not verify"));
  }
  return {};
}

core::Result<void> check_identity(X509* leaf, std::string_view identity, std::string_view issuer) {
  int critical = 0;
  // A null result leaves the loop empty, so the mismatch text reports "none".
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)));
  ERR_clear_error();
  std::optional<std::string> first;
  bool matched = false;
  // Only URI and email names count; either kind matches on exact bytes, and the first one seen is
  // the name reported on mismatch.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    std::string value;
    std::string_view kind;
    if (name->type == GEN_URI) {
      value = asn1_text(name->d.uniformResourceIdentifier);
      kind = "URI ";
    } else if (name->type == GEN_EMAIL) {
      value = asn1_text(name->d.rfc822Name);
      kind = "email ";
    } else {
      continue;
    }
    if (value == identity) matched = true;
    if (!first) first = std::string(kind) + value;
  }
  if (!matched) {
    return core::fail(cert_error(fmt::format("identity mismatch: expected {}, got {}", identity, first.value_or("none"))));
  }

  std::optional<std::string> recorded;
  // The newer extension takes precedence and must be exactly one DER UTF8String; the older one is
  // read only when it is absent, and its raw value is the text.
  auto modern = single_extension(leaf, "1.3.6.1.4.1.57264.1.8");
  if (!modern) return core::fail(modern.error());
  if (*modern != nullptr) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(*modern);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    long len = ASN1_STRING_length(data);
    ASN1_UTF8STRING* text = d2i_ASN1_UTF8STRING(nullptr, &p, len);
    bool exact = text != nullptr && p == ASN1_STRING_get0_data(data) + len;
    if (exact) recorded = asn1_text(text);
    ASN1_UTF8STRING_free(text);
    ERR_clear_error();
    if (!exact) return core::fail(cert_error("Crypto error: the certificate's OIDC issuer extension is not one DER UTF8String"));
  } else {
    auto legacy = single_extension(leaf, "1.3.6.1.4.1.57264.1.1");
    if (!legacy) return core::fail(legacy.error());
    if (*legacy != nullptr) recorded = asn1_text(X509_EXTENSION_get_data(*legacy));
  }
  // An absent issuer never equals the expected one, so a certificate without either extension
  // fails.
  if (recorded != issuer) {
    return core::fail(cert_error(fmt::format("issuer mismatch: expected {}, got {}", issuer, recorded.value_or("none"))));
  }
  return {};
}

}  // namespace tarnwick::edges::sigstore
