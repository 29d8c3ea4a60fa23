// RFC 3161 timestamps: a response from one of the root's timestamp authorities, over the
// SHA-256 of the signature bytes, whose signer chains at its genTime.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ts.h>

#include <algorithm>

#include "edges/sigstore/checks.hpp"

namespace tarnwick::edges::sigstore {

namespace {

// Deleter so the parsed response is freed on every return path.
struct RespFree {
  void operator()(TS_RESP* p) const noexcept { TS_RESP_free(p); }
};

// The timestamp's index in the bundle goes into every message so a failure can be traced to one
// entry.
core::Result<UnixMillis> ts_fail(std::size_t index, std::string text) {
  return core::fail(sig_error(fmt::format("Verification error: RFC 3161 timestamp {}: {}", index, text)));
}

// Whether the token's signer is the authority's leaf and chains to its anchor at `t`. A token
// may carry certificates, but only the authority's own: nothing signs that set, so any other
// certificate there is bytes nobody checks.
bool signed_by(PKCS7* token, const Authority& tsa, UnixMillis t) {
  // Only a signed PKCS7 has a certificate set. Otherwise there is nothing carried to vet.
  STACK_OF(X509)* carried = PKCS7_type_is_signed(token) && token->d.sign != nullptr ? token->d.sign->cert : nullptr;
  for (int i = 0; carried != nullptr && i < sk_X509_num(carried); ++i) {
    X509* cert = sk_X509_value(carried, i);
    bool known = std::any_of(tsa.chain.begin(), tsa.chain.end(),
                             [&](const SharedX509& c) { return X509_cmp(c.get(), cert) == 0; });
    if (!known) return false;
  }
  // The store trusts only the chain's last certificate, the anchor. The rest, from the leaf up,
  // are offered as untrusted intermediates.
  X509StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  if (!store || !untrusted) return false;
  if (X509_STORE_add_cert(store.get(), tsa.chain.back().get()) != 1) return false;
  for (std::size_t i = 0; i + 1 < tsa.chain.size(); ++i) sk_X509_push(untrusted.get(), tsa.chain[i].get());
  // Validity is checked at genTime, in whole seconds, not at the current time.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), static_cast<time_t>(t / 1000));
  X509* signer = nullptr;
  // TS_RESP_verify_signature hands out the signer through `signer`. Requiring it to equal the
  // chain's first certificate stops a different certificate under the same anchor from signing for
  // this authority.
  bool ok = TS_RESP_verify_signature(token, untrusted.get(), store.get(), &signer) == 1;
  ok = ok && signer != nullptr && X509_cmp(signer, tsa.chain.front().get()) == 0;
  // X509_free accepts null, so this runs whether or not a signer came back.
  X509_free(signer);
  // Clears OpenSSL's queued errors from a failed check so they do not carry over into later calls.
  ERR_clear_error();
  return ok;
}

// The token's one signer names exactly the algorithms we check: SHA-256, ECDSA with SHA-256.
// OpenSSL's signature check reads neither identifier, so a changed one would go unnoticed.
bool plain_signer_info(PKCS7* token) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token);
  // A token with zero signers or several is refused outright.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return false;
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (ASN1_INTEGER_get(info->version) != 1) return false;
  X509_ALGOR* digest = nullptr;
  X509_ALGOR* signature = nullptr;
  PKCS7_SIGNER_INFO_get0_algs(info, nullptr, &digest, &signature);
  // The digest algorithm may carry absent or NULL parameters; the ECDSA signature algorithm must
  // carry none.
  auto is = [](X509_ALGOR* algorithm, int nid, bool null_allowed) {
    const ASN1_OBJECT* oid = nullptr;
    int type = V_ASN1_UNDEF;
    X509_ALGOR_get0(&oid, &type, nullptr, algorithm);
    return OBJ_obj2nid(oid) == nid && (type == V_ASN1_UNDEF || (null_allowed && type == V_ASN1_NULL));
  };
  return digest != nullptr && signature != nullptr && is(digest, NID_sha256, true) &&
         is(signature, NID_ecdsa_with_SHA256, false);
}

}  // namespace

core::Result<UnixMillis> verify_timestamp(const TrustMaterial& trust, ByteView response, ByteView signature,
                                          std::size_t index) {
  // d2i advances `p` past the bytes it consumed, which the trailing-bytes test below relies on.
  const unsigned char* p = response.data();
  std::unique_ptr<TS_RESP, RespFree> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size())));
  ERR_clear_error();
  if (!resp) return ts_fail(index, "not a DER time-stamp response");
  if (p != response.data() + response.size()) return ts_fail(index, "bytes follow its DER value");
  const ASN1_INTEGER* status = TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()));
  long code = ASN1_INTEGER_get(status);
  // RFC 3161 status 0 is granted and 1 is granted with modifications; anything else is a refusal.
  if (code != 0 && code != 1) return ts_fail(index, fmt::format("the authority refused the request (status {})", code));
  PKCS7* token = TS_RESP_get_token(resp.get());
  TS_TST_INFO* info = TS_RESP_get_tst_info(resp.get());
  if (token == nullptr || info == nullptr) return ts_fail(index, "the response carries no token");
  if (TS_TST_INFO_get_version(info) != 1) return ts_fail(index, "the token's version is not 1");
  if (!plain_signer_info(token)) {
    return ts_fail(index, "the token does not have one signer with SHA-256 and ECDSA with SHA-256");
  }

  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
  X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  if (OBJ_obj2nid(oid) != NID_sha256) return ts_fail(index, "its imprint is not a SHA-256 digest");
  ASN1_OCTET_STRING* hashed = TS_MSG_IMPRINT_get_msg(imprint);
  // The imprint must be the SHA-256 of the raw signature bytes from the bundle, so the timestamp
  // vouches for this signature only.
  Bytes expected = sha256(signature);
  if (!same_bytes(ByteView(ASN1_STRING_get0_data(hashed), static_cast<std::size_t>(ASN1_STRING_length(hashed))),
                  expected)) {
    return ts_fail(index, "its imprint is not the digest of the bundle's signature");
  }
  auto gen_time = asn1_time_millis(TS_TST_INFO_get_time(info));
  if (!gen_time) return ts_fail(index, "its genTime cannot be read");

  // Authorities are tried in root order, and the first one valid at genTime that signed the token
  // decides. genTime is returned in milliseconds.
  for (const Authority& tsa : trust.timestamp_authorities) {
    if (tsa.valid.contains(*gen_time) && signed_by(token, tsa, *gen_time)) return *gen_time;
  }
  return ts_fail(index, fmt::format("no timestamp authority of the trusted root, valid at its genTime {}, signed it",
                                    format_time(*gen_time)));
}

}  // namespace tarnwick::edges::sigstore
