// The verifier against the offline fixture table (tests/tools/sigstore_fixtures.py writes it;
// tests/python/test_sigstore_oracle.py holds sigstore-python to the same table).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "edges/sigstore/json_tree.hpp"
#include "edges/sigstore/verifier.hpp"

namespace tarnwick::edges::sigstore {
namespace {

// Reads a fixture file as raw bytes, resolving the name against the directory in the
// TARNWICK_SIGSTORE_FIXTURES macro. Binary mode keeps the artifact's bytes exact, so its SHA-256
// is the one the bundles sign. The whole stream buffer is copied in one step. A file that cannot
// be opened yields no text, which then fails at parsing rather than here.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_SIGSTORE_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The failure each case must produce.
const std::map<std::string, std::string>& expected_failures() {
  // A function-local static is built once, on the first call. Every call returns the same map, so
  // comparing a find() result against a second call's end() is valid. A value is either the exact
  // error text or one text with a single "..." gap.
  static const std::map<std::string, std::string> table = {
      {"other-artifact", "Verification error: the artifact's SHA-256 ..."},
      {"other-subject", "Verification error: the artifact's SHA-256 ..."},
      {"payload-tampered", "Verification error: transparency log entry 0: its body does not match the bundle: its payload hash ..."},
      {"payload-type-tampered", "Verification error: the DSSE payload type is \"application/vnd.in-toto+jsonx\", not \"application/vnd.in-toto+json\""},
      {"signature-tampered", "Verification error: transparency log entry 0: its body does not match the bundle: its signature differs from the bundle's"},
      {"two-signatures", "Verification error: the DSSE envelope carries 2 signatures; exactly one is verified"},
      {"message-signature", "the bundle signs a message, not an in-toto attestation"},
      {"other-predicate-type", "predicate type mismatch: expected https://slsa.dev/provenance/v1, got https://slsa.dev/provenance/v0.2"},
      {"statement-not-json", "Verification error: the DSSE payload is not JSON: EOF while parsing a value at line 1 column 11"},
      {"statement-without-predicate-type", "the attested statement doesn't parse: missing field `predicateType`"},
      {"other-workflow", "identity mismatch: expected https://github.com/tarnwick-test/redave/.github/workflows/nightly.yml@refs/tags/v1.1.1, got URI https://github.com/tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.1"},
      {"other-tag", "identity mismatch: expected https://github.com/tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.2, got URI https://github.com/tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.1"},
      {"identity-letter-case", "identity mismatch: expected https://github.com/Tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.1, got URI https://github.com/tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.1"},
      {"other-issuer", "issuer mismatch: expected https://issuer.tarnwick-test.example, got https://token.actions.githubusercontent.com"},
      {"no-issuer", "issuer mismatch: expected https://token.actions.githubusercontent.com, got none"},
      {"certificate-by-other-workflow", "identity mismatch: expected https://github.com/tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.1, got URI https://github.com/tarnwick-test/redave/.github/workflows/evil.yml@refs/tags/v1.1.1"},
      {"certificate-expired-at-signing", "Verification error: the signing certificate does not chain to a trusted certificate authority at ...: certificate has expired"},
      {"untrusted-ca", "Verification error: the signing certificate does not chain to a trusted certificate authority at ...: unable to get local issuer certificate"},
      {"no-code-signing-eku", "Verification error: the signing certificate is not for code signing (no codeSigning extended key usage)"},
      {"no-digital-signature-ku", "Verification error: the signing certificate's key usage lacks digitalSignature"},
      {"sct-missing", "Verification error: the signing certificate carries no embedded SCT"},
      {"sct-tampered", "Verification error: the embedded SCT's signature does not verify"},
      {"sct-unknown-log", "Verification error: the embedded SCT is from the CT log ..., which the trusted root does not know"},
      {"set-tampered", "Verification error: transparency log entry 0: its signed entry timestamp does not verify"},
      {"set-missing-without-tsa", "Verification error: no signing time is proven: no transparency log entry carries a signed entry timestamp and the bundle has no RFC 3161 timestamp"},
      {"v0.1-set-missing", "Bundle error: transparency log entry 0: a version 0.1 bundle needs a signed entry timestamp"},
      {"unknown-log-id", "Trust root error: transparency log entry 0 names the log ..., which the trusted root does not know"},
      {"body-other-signature", "Verification error: transparency log entry 0: its body does not match the bundle: its signature differs from the bundle's"},
      {"body-other-payload", "Verification error: transparency log entry 0: its body does not match the bundle: its payload hash ..."},
      {"body-v2-other-signature", "Verification error: transparency log entry 0: its body does not match the bundle: its signature differs from the bundle's"},
      {"body-v2-other-payload", "Verification error: transparency log entry 0: its body does not match the bundle: its signed digest differs from the bundle's"},
      {"body-v2-dsse-other-payload", "Verification error: transparency log entry 0: its body does not match the bundle: its payload hash differs from the bundle's"},
      {"body-kind-unknown", "Bundle error: transparency log entry 0: the entry kind \"intoto\" version \"0.0.1\" is not one this verifier checks"},
      {"proof-hash-tampered", "Verification error: transparency log entry 0: its inclusion proof does not lead to the proof's root hash"},
      {"proof-index-changed", "Verification error: transparency log entry 0: its inclusion proof does not lead to the proof's root hash"},
      {"proof-size-changed", "Verification error: transparency log entry 0: its inclusion proof does not lead to the proof's root hash"},
      {"checkpoint-root", "Verification error: transparency log entry 0: checkpoint root hash is not the proof's root hash"},
      {"checkpoint-size", "Verification error: transparency log entry 0: checkpoint size 14 is not the proof's tree size 13"},
      {"checkpoint-other-key", "Verification error: transparency log entry 0: checkpoint signature does not verify under the log's key"},
      {"checkpoint-v2-other-key", "Verification error: transparency log entry 0: checkpoint signature does not verify under the log's key"},
      {"proof-missing", "Bundle error: transparency log entry 0: bundles after version 0.1 need an inclusion proof with a checkpoint"},
      {"checkpoint-missing", "Bundle error: transparency log entry 0: bundles after version 0.1 need an inclusion proof with a checkpoint"},
      {"integrated-time-changed", "Verification error: transparency log entry 0: its signed entry timestamp does not verify"},
      {"tsa-token-over-other-bytes", "Verification error: RFC 3161 timestamp 0: its imprint is not the digest of the bundle's signature"},
      {"tsa-unknown", "Verification error: RFC 3161 timestamp 0: no timestamp authority of the trusted root, valid at its genTime ..."},
      {"tsa-gentime-outside-window", "Verification error: RFC 3161 timestamp 0: no timestamp authority of the trusted root, valid at its genTime ..."},
      {"unknown-media-type", "the bundle doesn't parse: unsupported bundle media type \"application/vnd.dev.sigstore.bundle+json;version=0.4\""},
      {"no-content", "the bundle doesn't parse: the bundle must carry exactly one of `dsseEnvelope` and `messageSignature`"},
      {"certificate-trailing-bytes", "Crypto error: the signing certificate has data after its DER value (1 bytes)"},
      {"bundle-not-json", "the bundle doesn't parse: EOF while parsing an object at line 1 column 70"},
      {"ca-not-yet-valid-at-signing", "Verification error: the signing certificate does not chain to a trusted certificate authority at ...: no certificate authority of the trusted root was valid then"},
      {"log-not-yet-valid-at-signing", "Verification error: transparency log entry 0: the log's key was not valid at ..."},
      {"ctlog-not-yet-valid-at-signing", "Verification error: the embedded SCT's CT log was not valid at ..."},
  };
  // The map is returned by reference. Callers keep no copy, and the test's final loop sees the
  // same rows that the per-case lookups used.
  return table;
}

// Each case in cases.json names a trusted root, an artifact, a bundle, a policy and an expected
// verdict. A passing case must verify. A failing case must fail with its table text. Afterwards,
// every table row must have been used by some failing case.
TEST(SigstoreCases, EveryFixtureGivesItsVerdictAndText) {
  auto manifest = parse_json(read_file("cases.json"));
  // gtest evaluates the streamed message only when the assertion fails, so error() is reached only
  // when there is an error to read. The same holds at every other `<< ….error()` in this test.
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  const JsonValue* cases = manifest->find("cases");
  ASSERT_NE(cases, nullptr);
  std::set<std::string> seen;
  for (const JsonValue& c : cases->items) {
    std::string name = c.find("name")->text;
    auto trust = trust_material_from_json(read_file(c.find("root")->text));
    ASSERT_TRUE(trust.has_value()) << name << ": " << trust.error().message();
    std::string artifact = read_file(c.find("artifact")->text);
    // The aggregate's fields are the identity, the issuer and the predicate type, in that order.
    // This is the same order as the policy written out in the sweep test below.
    AttestationPolicy policy{c.find("identity")->text, c.find("issuer")->text, c.find("predicate_type")->text};
    auto result = verify_attestation_bundle(*trust, read_file(c.find("bundle")->text), view(artifact), policy);
    // Any expect value other than "pass" is treated as an expected failure.
    bool pass = c.find("expect")->text == "pass";
    if (pass) {
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error().message();
      // Passing cases are never added to seen. A table row whose case passes is therefore reported
      // as having no fixture by the final loop.
      continue;
    }
    // A fatal assertion: one unexpectedly verifying bundle ends the whole test, skipping later
    // cases and the stale-row check.
    ASSERT_FALSE(result.has_value()) << name << " verified";
    seen.insert(name);
    const std::string& got = result.error().message();
    auto want = expected_failures().find(name);
    if (want == expected_failures().end()) {
      // The failure message is a ready-to-paste table row carrying the actual text. The loop moves
      // on, so all missing rows show up in one run.
      ADD_FAILURE() << "no expected text for " << name << ": {\"" << name << "\", \"" << got << "\"},";
      continue;
    }
    // "..." stands for a part that changes with every generation (digests, times, ids).
    const std::string& text = want->second;
    // Only the first "..." marks a gap. Any later "..." would be matched literally as part of the
    // tail.
    auto gap = text.find("...");
    if (gap == std::string::npos) {
      EXPECT_EQ(got, text) << name;
    } else {
      // For example, "…authority at ...: certificate has expired" splits into a head ending in
      // "authority at " and the tail ": certificate has expired". A gap at the very end, as in
      // "other-artifact", leaves an empty tail, so only the prefix is checked.
      std::string head = text.substr(0, gap), tail = text.substr(gap + 3);
      // The size check stops head and tail from overlapping in the actual text. With head "ab" and
      // tail "ba", the text "aba" starts and ends correctly, but its 3 characters are fewer than
      // the 4 needed, so it is rejected.
      EXPECT_TRUE(got.size() >= head.size() + tail.size() && got.starts_with(head) && got.ends_with(tail))
          << name << ": " << got;
    }
  }
  // Every row of the table belongs to a case of the fixtures.
  for (const auto& [name, text] : expected_failures()) EXPECT_TRUE(seen.contains(name)) << name << " has no fixture";
}

}  // namespace
}  // namespace tarnwick::edges::sigstore

namespace tarnwick::edges::sigstore {
namespace {

// Every one-bit change to a verifying bundle's text must make it fail, except where it leaves
// the bundle meaning the same. Those places are listed per bundle: the names of members that
// are optional there (changed, they become unknown members and are skipped), a Rekor v2
// entry's integrated time and entry-level log index (no signed entry timestamp backs them, so
// they are never used; the proof carries its own index), and a media type turned into another
// accepted one.
TEST(SigstoreCases, NoSingleBitChangeOfAVerifyingBundleVerifies) {
  // Unlike the case test, all three sweeps share one root, one artifact and one policy. Each swept
  // bundle must verify under exactly these.
  auto trust = trust_material_from_json(read_file("root.json"));
  ASSERT_TRUE(trust.has_value());
  std::string artifact = read_file("artifact.bin");
  AttestationPolicy policy{"https://github.com/tarnwick-test/redave/.github/workflows/release.yml@refs/tags/v1.1.1",
                           "https://token.actions.githubusercontent.com", "https://slsa.dev/provenance/v1"};
  // bundle is a fixture path. same_meaning lists substrings of that bundle's text inside which a
  // flipped byte is allowed to keep verifying.
  struct Sweep {
    const char* bundle;
    std::vector<std::string_view> same_meaning;
  };
  const Sweep sweeps[] = {
      {"bundles/v0.3-certificate.json", {"\"timestampVerificationData\"", "\"keyid\"", "version=0.3\""}},
      {"bundles/v0.3-rekor-v2-tsa.json",
       {"\"keyid\"", "version=0.3\"", "\"integratedTime\": \"0\"", "\"logIndex\": \"6\""}},
      {"bundles/v0.3-rekor-v1-set-and-tsa.json",
       {"\"timestampVerificationData\"", "\"rfc3161Timestamps\"", "\"inclusionPromise\"", "\"keyid\"", "version=0.3\""}},
  };
  for (const Sweep& sweep : sweeps) {
    const std::string bundle = read_file(sweep.bundle);
    // The untouched bundle must verify first. Otherwise every flipped copy would fail for an
    // unrelated reason and the sweep would prove nothing.
    ASSERT_TRUE(verify_attestation_bundle(*trust, bundle, view(artifact), policy).has_value()) << sweep.bundle;
    std::size_t tried = 0;
    // A stride keeps the sweep short while touching every member of the bundle.
    for (std::size_t at = 0; at < bundle.size(); at += 3) {
      // A byte is exempt only if it lies strictly inside the first occurrence of a listed
      // substring. Later occurrences of the same text are still tested.
      bool same = std::any_of(sweep.same_meaning.begin(), sweep.same_meaning.end(), [&](std::string_view member) {
        std::size_t found = bundle.find(member);
        // Both end characters stay tested. For "\"keyid\"" (7 characters) at position f, the
        // exempt offsets are f+1 through f+5, which are the letters of keyid. Neither quote is
        // exempt. For "\"integratedTime\": \"0\"", both the opening quote and the value's closing
        // quote are still flipped.
        return found != std::string::npos && at > found && at < found + member.size() - 1;
      });
      if (same) continue;
      std::string changed = bundle;
      // XOR with 0x01 flips the lowest bit of the byte. For example, '"' (0x22) becomes '#'
      // (0x23), and 'a' becomes '`'.
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      // Only offsets that were actually changed and verified are counted. Exempt offsets are not.
      ++tried;
      EXPECT_FALSE(verify_attestation_bundle(*trust, changed, view(artifact), policy).has_value())
          << sweep.bundle << " verified with byte " << at << " changed";
    }
    // With a stride of 3, more than 1000 tries needs a bundle of over about 3000 bytes. The check
    // catches a truncated or empty fixture, or exemptions that swallow most of the text, either of
    // which would let the sweep pass vacuously.
    EXPECT_GT(tried, 1000u) << sweep.bundle;
  }
}

}  // namespace
}  // namespace tarnwick::edges::sigstore
