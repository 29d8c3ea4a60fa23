// The embedded trusted root, its reader and the pieces of the verifier that stand alone.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/text.hpp"
#include "edges/sigstore/bundle.hpp"
#include "edges/sigstore/checks.hpp"
#include "edges/sigstore/json_tree.hpp"
#include "edges/sigstore/trust.hpp"

namespace tarnwick::edges::sigstore {
namespace {

// Returns the embedded root with the first regex match replaced. The non-fatal EXPECT_NE flags a
// pattern that no longer matches. Without it, such a case would silently test the unmodified root,
// although the unchanged text is still returned.
std::string replaced(const std::string& pattern, const std::string& with) {
  std::string root(embedded_trusted_root());
  // format_first_only limits the edit to the first match, so a value that appears more than once
  // changes in one place only.
  std::string out = std::regex_replace(root, std::regex(pattern), with, std::regex_constants::format_first_only);
  EXPECT_NE(out, root) << pattern;
  return out;
}

// The size and SHA-256 pin the embedded root's exact bytes, so any edit to it fails here before
// the structural checks below.
TEST(SigstoreRoot, EmbeddedRootIsThePublishedOne) {
  EXPECT_EQ(embedded_trusted_root().size(), 6787u);
  EXPECT_EQ(core::hex_lower(sha256(embedded_trusted_root())),
            "6494e21ea73fa7ee769f85f57d5a3e6a08725eae1e38c755fc3517c9e6bc0b66");
  auto trust = load_trust_material();
  ASSERT_TRUE(trust.has_value()) << trust.error().message();
  // Indices follow the order of entries in the root: tlogs[0] is the ECDSA P-256 log and tlogs[1]
  // is the Ed25519 log.
  ASSERT_EQ(trust->tlogs.size(), 2u);
  EXPECT_EQ(trust->tlogs[0].kind, KeyKind::EcdsaP256Sha256);
  EXPECT_EQ(trust->tlogs[1].kind, KeyKind::Ed25519);
  // The Ed25519 log's id is its signed-note key id under the URL's host.
  EXPECT_EQ(trust->tlogs[1].note_name, "log2025-1.rekor.sigstore.dev");
  EXPECT_EQ(core::base64_encode(trust->tlogs[1].id), "zxGZFVvd0FEmjR8WrFwMdcAJ9vtaY/QXf44Y1wUeP6A=");
  ASSERT_EQ(trust->certificate_authorities.size(), 2u);
  EXPECT_EQ(trust->certificate_authorities[0].chain.size(), 1u);
  EXPECT_EQ(trust->certificate_authorities[1].chain.size(), 2u);
  // An end time means the authority's validity is closed. The second authority's validity is
  // open-ended.
  EXPECT_TRUE(trust->certificate_authorities[0].valid.end.has_value());
  EXPECT_FALSE(trust->certificate_authorities[1].valid.end.has_value());
  EXPECT_EQ(trust->ctlogs.size(), 2u);
  EXPECT_EQ(trust->timestamp_authorities.size(), 1u);
  EXPECT_EQ(trust->timestamp_authorities[0].chain.size(), 2u);
}

// Each case makes one regex edit to the embedded root. Loading must then fail with the common lead
// followed by the case's text.
TEST(SigstoreRoot, UnusableRootsAreRefusedWithTheirText) {
  const std::string lead = "the embedded Sigstore trusted root: ";
  struct Case {
    std::string pattern, with, text;
  };
  const Case cases[] = {
      {"3T0wasbHETJjGR4cmWc3AqJKXrjePK3/h4pygC8p7o4=", "CGCS8ChS/2hF0dFrJ4ScRWcYrBY9wzjSbea8IgY2b3I=",
       "duplicate log id CGCS8ChS/2hF0dFrJ4ScRWcYrBY9wzjSbea8IgY2b3I= in ctlogs"},
      {R"("certificates": \[\s*\{\s*"rawBytes": "MIIB\+DCC[^"]*"\s*\}\s*\])", R"("certificates": [])",
       "certificateAuthorities[0] has an empty certificate chain"},
      {"zxGZFVvd0FEmjR8WrFwMdcAJ9vtaY/QXf44Y1wUeP6A=", "wNI9atQGlz+VWfO6LRygH4QUfY/8W4RFwiT5i5WRgB0=",
       "duplicate log id wNI9atQGlz+VWfO6LRygH4QUfY/8W4RFwiT5i5WRgB0= in tlogs"},
      {"https://log2025-1.rekor.sigstore.dev", "https://log2025-2.rekor.sigstore.dev",
       "tlogs[1] has the log id zxGZFVvd0FEmjR8WrFwMdcAJ9vtaY/QXf44Y1wUeP6A=, which is not the id of its key"},
      {"PKIX_ED25519", "PKIX_ED448", "tlogs[1] has the key type \"PKIX_ED448\", which this verifier does not check"},
      {"\"SHA2_256\"", "\"SHA2_384\"", "tlogs[0] uses the hash algorithm \"SHA2_384\", which this verifier does not check"},
      {"version=0.1", "version=0.2",
       "unsupported media type \"application/vnd.dev.sigstore.trustedroot+json;version=0.2\""},
      {"\"start\": \"2021-01-12T11:53:27Z\"", "\"start\": \"2021-01-12 11:53:27\"",
       "`tlogs[0].publicKey.validFor.start` is not an RFC 3339 time"},
      {"\"baseUrl\"", "\"hashAlgorithm\": \"SHA2_256\", \"baseUrl\"", "duplicate field `hashAlgorithm` at line 6 column 7"},
  };
  // Both error checks rely on replaced() having actually changed the root; otherwise the load
  // would succeed.
  for (const Case& c : cases) {
    auto trust = load_trust_material(replaced(c.pattern, c.with));
    ASSERT_FALSE(trust.has_value()) << c.text;
    EXPECT_EQ(trust.error().message(), lead + c.text);
  }
}

// parse_rfc3339 yields milliseconds since the Unix epoch.
TEST(SigstoreRoot, Rfc3339Times) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  // Fractions beyond milliseconds are truncated, not rounded. This is why .999 and .9999999 give
  // the same value.
  EXPECT_EQ(parse_rfc3339("2022-12-31T23:59:59.999Z"), 1672531199999);
  EXPECT_EQ(parse_rfc3339("2022-12-31T23:59:59.9999999Z"), 1672531199999);
  // The offset is subtracted: 01:00 at +01:00 is 00:00Z on 2023-01-01.
  EXPECT_EQ(parse_rfc3339("2023-01-01T01:00:00+01:00"), 1672531200000);
  // In order, these are rejected for: no zone, month 13, a space instead of T, an empty fraction,
  // trailing text, and a day past the month's end.
  for (const char* bad : {"2022-12-31T23:59:59", "2022-13-01T00:00:00Z", "2022-12-31 23:59:59Z", "2022-12-31T23:59:59.Z",
                          "2022-12-31T23:59:59Zx", "2022-02-30T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(SigstoreRoot, InclusionProofsFollowRfc6962) {
  // A tree of five leaves: root = H(H(H(0,1),H(2,3)), 4).
  std::vector<Bytes> leaves;
  // The leaf values are plain SHA-256 digests of single letters, passed to inclusion_root directly
  // as leaf hashes.
  for (int i = 0; i < 5; ++i) leaves.push_back(sha256(std::string(1, static_cast<char>('a' + i))));
  auto node = [](const Bytes& l, const Bytes& r) {
    // The 0x01 prefix marks an interior node, as RFC 6962 requires for hashing two children.
    Bytes in{0x01};
    in.insert(in.end(), l.begin(), l.end());
    in.insert(in.end(), r.begin(), r.end());
    return sha256(in);
  };
  Bytes n01 = node(leaves[0], leaves[1]), n23 = node(leaves[2], leaves[3]);
  Bytes n0123 = node(n01, n23), root = node(n0123, leaves[4]);
  // Leaf 2's path runs from the bottom up: its sibling leaf 3, then n01, then leaf 4. Leaf 4 is
  // the lone right child of the five-leaf root, so its whole path is n0123.
  EXPECT_EQ(inclusion_root(leaves[2], 2, 5, {leaves[3], n01, leaves[4]}), root);
  EXPECT_EQ(inclusion_root(leaves[4], 4, 5, {n0123}), root);
  // In a one-leaf tree the path is empty and the root is the leaf itself.
  EXPECT_EQ(inclusion_root(leaves[0], 0, 1, {}), leaves[0]);
  // The wrong index, a size the path cannot fit, a path too long or too short.
  EXPECT_NE(inclusion_root(leaves[2], 3, 5, {leaves[3], n01, leaves[4]}), root);
  // Index 4 does not fit in a tree of size 4, so no root is produced.
  EXPECT_FALSE(inclusion_root(leaves[4], 4, 4, {n0123}).has_value());
  EXPECT_FALSE(inclusion_root(leaves[4], 4, 5, {n0123, n01}).has_value());
  EXPECT_FALSE(inclusion_root(leaves[2], 2, 5, {leaves[3], n01}).has_value());
  EXPECT_FALSE(inclusion_root(leaves[0], -1, 5, {}).has_value());
}

// The expected text has sorted keys and no spaces, the body in base64 ("{}" becomes "e30="), the
// log id in lowercase hex, and the time and index as bare numbers.
TEST(SigstoreRoot, SignedEntryTimestampPayloadIsCanonical) {
  Bytes body{'{', '}'};
  Bytes id{0xc0, 0xd2};
  EXPECT_EQ(set_payload(body, 1700000000, id, 42),
            R"({"body":"e30=","integratedTime":1700000000,"logID":"c0d2","logIndex":42})");
}

// The first case is a minimal bundle that the reader accepts. Each later case breaks one rule and
// expects read_bundle to fail with exactly that text.
TEST(SigstoreBundle, ShapesTheReaderRefuses) {
  const std::string head = R"({"mediaType": "application/vnd.dev.sigstore.bundle+json;version=0.3", )";
  const std::string entry =
      R"({"logIndex": "1", "logId": {"keyId": "AA=="}, "kindVersion": {"kind": "dsse", "version": "0.0.1"}, )"
      R"("canonicalizedBody": "e30="})";
  const std::string dsse = R"("dsseEnvelope": {"payload": "e30=", "payloadType": "t", "signatures": [{"sig": "AA=="}]})";
  auto material = [&](const std::string& inner) { return R"("verificationMaterial": {)" + inner + "}, "; };
  const std::string cert = R"("certificate": {"rawBytes": "AA=="}, )";
  struct Case {
    std::string json, text;
  };
  const Case cases[] = {
      {head + material(cert + R"("tlogEntries": [)" + entry + "]") + dsse + "}", ""},
      {head + material(R"("publicKey": {"hint": "x"}, "tlogEntries": [])") + dsse + "}",
       "`verificationMaterial` must carry exactly one of `x509CertificateChain` and `certificate`"},
      {head + material(cert + R"("x509CertificateChain": {"certificates": [{"rawBytes": "AA=="}]}, "tlogEntries": [])") +
           dsse + "}",
       "`verificationMaterial` must carry exactly one of `x509CertificateChain` and `certificate`"},
      {head + material(cert + R"("tlogEntries": [)" + entry + "]") + dsse +
           R"(, "messageSignature": {"signature": "AA=="}})",
       "the bundle must carry exactly one of `dsseEnvelope` and `messageSignature`"},
      {head + material(cert + R"("tlogEntries": [)" + std::regex_replace(entry, std::regex("\"1\""), "\"-1\"") + "]") +
           dsse + "}",
       "`verificationMaterial.tlogEntries[0].logIndex` is not a non-negative 64-bit integer"},
      {head + material(cert + R"("tlogEntries": [)" + std::regex_replace(entry, std::regex("AA=="), "AA") + "]") + dsse +
           "}",
       "`verificationMaterial.tlogEntries[0].logId.keyId` is not standard base64"},
      {head + material(cert + R"("tlogEntries": [)" + entry + "]") + dsse + R"(, "mediaType": "x"})",
       "duplicate field `mediaType` at line 1 column 370"},
  };
  // An empty expected text marks the accepted case. For that case, the string log index "1" must
  // come back as the integer 1, and the media type must map to version 0.3.
  for (const Case& c : cases) {
    auto bundle = read_bundle(c.json);
    if (c.text.empty()) {
      ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
      EXPECT_EQ(bundle->tlog_entries.at(0).log_index, 1);
      EXPECT_EQ(bundle->version, BundleVersion::V0_3);
      continue;
    }
    // Fatal, so error() is never read from a bundle that parsed.
    ASSERT_FALSE(bundle.has_value()) << c.text;
    EXPECT_EQ(bundle.error().message(), c.text);
  }
}

}  // namespace
}  // namespace tarnwick::edges::sigstore
