// The release check over an in-memory source, the GitHub source's outcome rules over a
// scripted download, the SHA256SUMS reader, the version rule and the sidecar.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/provision/provisioning.hpp"
#include "app/provision/release.hpp"
#include "core/sha256.hpp"

namespace tarnwick::app::provision {
namespace {

// Web root, API root and repository. Every URL, signer identity and hint expected below is built
// from these three; the bundle asset, for example, is the web root plus
// /owner/redave/releases/download/v1.1.1/redave.sigstore.json.
const ReleaseConfig kConfig{"https://github.com", "https://api.github.com", "owner/redave"};
const std::string kTag = "v1.1.1";
// Body of every scripted download. scripted_check expects the artifact it is handed to equal these
// bytes, and the checksum cases hash them.
const std::string kBytes = "the asset";

// A ReleaseSource with fixed answers. Each call appends one line to calls, so a test can check
// which of the download, checksum and lookup steps ran and in what order. sums_answer starts as an
// error, so a case that reaches SHA256SUMS without preparing it fails visibly.
struct MemorySource final : ReleaseSource {
  TextResult<std::string> asset_answer = kBytes;
  TextResult<std::string> sums_answer = std::unexpected(std::string("not asked for"));
  // A definite answer that found nothing, rather than an unreachable lookup.
  AttestationLookup lookup = AttestationLookup::answered("none");
  std::vector<std::string> calls;

  TextResult<std::string> asset(const std::string& tag, const std::string& file) override {
    calls.push_back("asset " + tag + " " + file);
    return asset_answer;
  }
  TextResult<std::string> sha256sums(const std::string& tag) override {
    calls.push_back("sums " + tag);
    return sums_answer;
  }
  AttestationLookup attestation_bundles(const std::string& tag, const std::string& hex) override {
    calls.push_back("lookup " + tag + " " + hex);
    return lookup;
  }
};

// A bundle "ok" verifies; any other fails with its own text.
BundleCheck scripted_check(std::vector<std::string>* identities) {
  // Every bundle tried pushes the identity it was checked against, so identities holds one entry
  // per verification attempt.
  return [identities](std::string_view bundle, std::string_view artifact, const std::string& identity) -> TextResult<void> {
    identities->push_back(identity);
    EXPECT_EQ(artifact, kBytes);
    if (bundle == "ok") return {};
    return std::unexpected("bad " + std::string(bundle));
  };
}

// Result of one verify_release_asset call, with the notes passed to its progress callback in order
// and the identities from scripted_check.
struct CheckRun {
  TextResult<VerifiedAsset> out;
  std::vector<std::string> notes;
  std::vector<std::string> identities;
};

CheckRun run(MemorySource& source) {
  // out starts as a placeholder error and is overwritten by the call below.
  CheckRun r{std::unexpected(std::string()), {}, {}};
  // The lambda appends each progress note, so notes records the order of the messages the check
  // emitted.
  r.out = verify_release_asset(source, scripted_check(&r.identities), kConfig, kTag,
                               [&](const std::string& n) { r.notes.push_back(n); });
  return r;
}

// Shared tail of both no-attestation failures. Only the reason in parentheses before it differs:
// either the empty bundle list or the answered lookup's text.
const std::string kNoAttestationTail =
    "). Every release that ships SHA256SUMS also publishes its attestation, so SHA256SUMS was not consulted and the "
    "bytes were discarded: treat this as a replaced asset until shown otherwise. Releases before v0.5.0 carry neither; "
    "for those, download and verify manually.";

// An attestation lookup that got an answer decides the outcome alone. Any verifying bundle
// accepts, even after failures; all bundles failing joins their errors with "; "; an empty list or
// an answered lookup fails closed.
TEST(ReleaseCheck, AttestationOutcomes) {
  struct Case {
    const char* name;
    AttestationLookup lookup;
    std::optional<RedaveVerification> verified;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"first verifies", AttestationLookup::found({"ok", "bad"}, {}), RedaveVerification::attestation, ""},
      {"failing then verifying", AttestationLookup::found({"x", "ok"}, {}), RedaveVerification::attestation, ""},
      {"three failures", AttestationLookup::found({"a", "b", "c"}, {}), std::nullopt,
       "the attestation for redave v1.1.1 did not verify: bad a; bad b; bad c. The bytes were discarded; do not retry "
       "with verification off."},
      {"empty list", AttestationLookup::found({}, {}), std::nullopt,
       "release v1.1.1 publishes no attestation for the redave it served (the lookup listed no bundles" +
           kNoAttestationTail},
      {"answered", AttestationLookup::answered("HTTP 404"), std::nullopt,
       "release v1.1.1 publishes no attestation for the redave it served (HTTP 404" + kNoAttestationTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source;
    source.lookup = c.lookup;
    // A matching checksum entry is prepared, so a fallback to SHA256SUMS would succeed. The
    // failure cases therefore show that it was never consulted.
    source.sums_answer = core::sha256_hex(kBytes) + "  redave\n";
    CheckRun r = run(source);
    // rfind(prefix, 0) == 0 is a starts-with test, so no recorded call may begin with "sums".
    for (const std::string& call : source.calls) EXPECT_NE(call.rfind("sums", 0), 0u) << "SHA256SUMS was read";
    if (c.verified) {
      ASSERT_TRUE(r.out.has_value()) << r.out.error();
      EXPECT_EQ(r.out->verification, *c.verified);
      EXPECT_EQ(r.out->bytes, kBytes);
      // A verified download emits exactly one note, before the bundles are checked.
      EXPECT_EQ(r.notes, std::vector<std::string>{"downloaded redave v1.1.1; verifying its attestation"});
    } else {
      ASSERT_FALSE(r.out.has_value());
      EXPECT_EQ(r.out.error(), c.failure);
    }
  }
}

// The identity is the web root, the repository, /.github/workflows/release.yml@refs/tags/ and the
// tag. The lookup is keyed by the SHA-256 of the bytes actually downloaded, and no SHA256SUMS call
// follows.
TEST(ReleaseCheck, TheAttestationIsCheckedForTheReleaseWorkflowOfTheTag) {
  MemorySource source;
  source.lookup = AttestationLookup::found({"ok"}, {});
  CheckRun r = run(source);
  EXPECT_EQ(r.identities,
            std::vector<std::string>{"https://github.com/owner/redave/.github/workflows/release.yml@refs/tags/v1.1.1"});
  EXPECT_EQ(source.calls, (std::vector<std::string>{"asset v1.1.1 redave", "lookup v1.1.1 " + core::sha256_hex(kBytes)}));
}

// Only an unreachable lookup opens the checksum road. The cases pin the SHA256SUMS reader: the
// hash comes first, then whitespace (spaces, a tab or a Unicode space) and an optional '*' before
// the name. Hex case does not matter and CRLF lines are read. The name must equal "redave"
// exactly.
TEST(ReleaseCheck, ChecksumRoadOnlyAfterUnreachable) {
  const std::string hex = core::sha256_hex(kBytes);
  std::string upper = hex;
  // An upper-case copy of the digest, for the case-insensitivity row.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    TextResult<std::string> sums;
    std::string failure;  // empty: checksum
  };
  // In "first line wins", the first entry's 64 'A' is reported lower-cased as 64 'a'. The reader
  // stops at the first line naming redave even though the second line holds the right hash.
  const std::vector<Case> cases = {
      {"two spaces", hex + "  redave\n", ""},
      {"star and one space", hex + " *redave\n", ""},
      {"capitals", upper + "  redave", ""},
      {"tab and CRLF", "x  other\r\n" + hex + "\tredave\r\n", ""},
      {"unicode space", hex + "\u3000redave\n", ""},
      {"extension", hex + "  redave.tar.gz\n", "the release's SHA256SUMS has no entry for redave, so nothing to verify against"},
      {"name first", "redave  " + hex + "\n", "the release's SHA256SUMS has no entry for redave, so nothing to verify against"},
      {"single field", "redave\n", "the release's SHA256SUMS has no entry for redave, so nothing to verify against"},
      {"first line wins", std::string(64, 'A') + "  redave\n" + hex + "  redave\n",
       "SHA256 mismatch for redave: the release says " + std::string(64, 'a') + ", the download hashed to " + hex +
           ". The bytes were not installed; retry, and if it repeats, treat the mismatch as the finding rather than "
           "the obstacle."},
      {"unreadable", std::unexpected(std::string("HTTP 500")),
       "downloaded redave v1.1.1, but could neither fetch an attestation for it (offline) nor the release's SHA256SUMS "
       "(HTTP 500). An unverified download proves nothing about the bytes, so this fails closed. Releases before "
       "v0.5.0 ship no SHA256SUMS; for those, download and verify manually."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source;
    source.lookup = AttestationLookup::unreachable("offline");
    source.sums_answer = c.sums;
    CheckRun r = run(source);
    // Whatever the outcome, the first note announces the unreachable lookup and the switch to
    // SHA256SUMS.
    ASSERT_GE(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0],
              "downloaded redave v1.1.1, but GitHub couldn't be reached for its attestation bundle (offline); checking "
              "SHA256SUMS");
    if (c.failure.empty()) {
      ASSERT_TRUE(r.out.has_value()) << r.out.error();
      EXPECT_EQ(r.out->verification, RedaveVerification::checksum);
      // A successful checksum match ends the notes with this line.
      EXPECT_EQ(r.notes.back(), "SHA256SUMS entry for redave v1.1.1 matched");
    } else {
      ASSERT_FALSE(r.out.has_value());
      EXPECT_EQ(r.out.error(), c.failure);
    }
  }
}

// A failed download is prefixed with the repository and stops the check there: only the asset call
// is recorded.
TEST(ReleaseCheck, AssetFailureNamesTheRepository) {
  MemorySource source;
  source.asset_answer = std::unexpected(std::string("GET x: HTTP 404"));
  CheckRun r = run(source);
  ASSERT_FALSE(r.out.has_value());
  EXPECT_EQ(r.out.error(), "could not download redave v1.1.1 from owner/redave: GET x: HTTP 404");
  EXPECT_EQ(source.calls.size(), 1u);
}

// ---- GitHub's outcome rules ----

using Answer = std::expected<std::string, DownloadFailure>;
// Scripted downloader answers. An absent status in bad() means no HTTP response arrived at all; a
// status means the server did answer.
Answer ok(std::string body) { return body; }
Answer bad(std::string text, std::optional<std::uint16_t> status) {
  return std::unexpected(DownloadFailure{std::move(text), status});
}

// One request seen by the downloader: its URL, the token it carried and its size cap.
struct Recorded {
  std::string url;
  std::optional<std::string> token;
  std::uint64_t cap;
};

// GitHubRelease first fetches the redave.sigstore.json asset; a body there is the single Found
// bundle and the API is never asked. A failure with status 200 (over the cap) also ends without
// the API. Otherwise the attestations API is asked. The result is Answered when either side gave a
// definite answer and Unreachable only when neither did; no status, 403, 429 and 500 count as
// unreachable here.
TEST(GitHubRelease, LookupOutcomes) {
  using Kind = AttestationLookup::Kind;
  const std::string bundle_url = "https://github.com/owner/redave/releases/download/v1.1.1/redave.sigstore.json";
  const std::string lookup_url = "https://api.github.com/repos/owner/redave/attestations/sha256:abc";
  struct Case {
    const char* name;
    Answer file;
    std::optional<Answer> lookup;  // nothing: must not be asked
    std::optional<std::string> token;
    Kind kind;
    std::string text;                  // Answered/Unreachable text
    std::vector<std::string> bundles;  // Found
  };
  // Appended only when the API refused with 403 or 429 and no token was configured; the "403 with
  // a token" row shows it is left off otherwise.
  const std::string rate = " (the unauthenticated rate limit; set GITHUB_TOKEN to raise it)";
  // The bundle-file row shows the invalid byte replaced by the UTF-8 replacement character. The
  // inline-bundle rows show entries without an object bundle are skipped, a later object bundle is
  // written back compactly, and a non-array attestations member counts as no list.
  const std::vector<Case> cases = {
      {"bundle file", ok("{\"b\":1}\xff"), std::nullopt, std::nullopt, Kind::Found, "", {"{\"b\":1}\xef\xbf\xbd"}},
      {"bundle file over its cap", bad("over", 200), std::nullopt, std::nullopt, Kind::Answered, "over", {}},
      {"file 404, lookup unreachable", bad("f404", 404), bad("down", std::nullopt), std::nullopt, Kind::Answered,
       "the redave.sigstore.json asset: f404; the attestations API: down", {}},
      {"file unreachable, empty list", bad("fdown", std::nullopt), ok(R"({"attestations":[]})"), std::nullopt,
       Kind::Answered, "the redave.sigstore.json asset: fdown; the attestations API: no attestation for the digest", {}},
      {"both unreachable", bad("fdown", std::nullopt), bad("down", std::nullopt), std::nullopt, Kind::Unreachable,
       "the redave.sigstore.json asset: fdown; the attestations API: down", {}},
      {"403 without a token", bad("fdown", std::nullopt), bad("GET l: HTTP 403", 403), std::nullopt, Kind::Unreachable,
       "the redave.sigstore.json asset: fdown; the attestations API: GET l: HTTP 403" + rate, {}},
      {"429 without a token, file 404", bad("f404", 404), bad("GET l: HTTP 429", 429), std::nullopt, Kind::Answered,
       "the redave.sigstore.json asset: f404; the attestations API: GET l: HTTP 429" + rate, {}},
      {"403 with a token", bad("fdown", std::nullopt), bad("GET l: HTTP 403", 403), "tok", Kind::Unreachable,
       "the redave.sigstore.json asset: fdown; the attestations API: GET l: HTTP 403", {}},
      {"lookup 404", bad("fdown", std::nullopt), bad("GET l: HTTP 404", 404), std::nullopt, Kind::Answered,
       "the redave.sigstore.json asset: fdown; the attestations API: GET l: HTTP 404", {}},
      {"lookup cut after 200", bad("fdown", std::nullopt), bad("cut", 200), std::nullopt, Kind::Answered,
       "the redave.sigstore.json asset: fdown; the attestations API: cut", {}},
      {"lookup 500", bad("fdown", std::nullopt), bad("GET l: HTTP 500", 500), std::nullopt, Kind::Unreachable,
       "the redave.sigstore.json asset: fdown; the attestations API: GET l: HTTP 500", {}},
      {"no inline bundle first", bad("f404", 404), ok(R"({"attestations":[{"x":1},{"bundle":{"b" : [1, 2]}}]})"),
       std::nullopt, Kind::Found, "", {R"({"b":[1,2]})"}},
      {"no inline bundle at all", bad("fdown", std::nullopt), ok(R"({"attestations":[{"bundle":"text"}]})"),
       std::nullopt, Kind::Answered,
       "the redave.sigstore.json asset: fdown; the attestations API: the response lists attestations with no inline "
       "bundle",
       {}},
      {"no list", bad("fdown", std::nullopt), ok(R"({"attestations":{}})"), std::nullopt, Kind::Answered,
       "the redave.sigstore.json asset: fdown; the attestations API: the response has no `attestations` list", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Recorded> seen;
    GitHubRelease source(kConfig, c.token, [&](const std::string& url, const std::optional<std::string>& token,
                                               std::uint64_t cap) -> Answer {
      seen.push_back({url, token, cap});
      // The bundle URL gets the file answer and any other URL the lookup answer. A row that
      // forbids the lookup answers "unexpected", which the kind, text and request-count checks
      // would catch.
      return url == bundle_url ? c.file : c.lookup.value_or(bad("unexpected", std::nullopt));
    });
    AttestationLookup out = source.attestation_bundles(kTag, "abc");
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.bundles, c.bundles);
    // The API is asked exactly when the row scripts a lookup answer.
    ASSERT_EQ(seen.size(), c.lookup ? 2u : 1u);
    EXPECT_EQ(seen[0].url, bundle_url);
    // The bundle asset is fetched without the token even when one is configured.
    EXPECT_FALSE(seen[0].token.has_value());
    // Each kind of fetch has its own cap, so the asset and the API answer are bounded separately.
    EXPECT_EQ(seen[0].cap, kBundleCap);
    if (c.lookup) {
      EXPECT_EQ(seen[1].url, lookup_url);
      EXPECT_EQ(seen[1].token, c.token);
      EXPECT_EQ(seen[1].cap, kLookupCap);
    }
  }
}

// Asset errors pass through as their own text, and SHA256SUMS bytes that are not UTF-8 become a
// fixed error. Both file downloads go out without the configured token and under their own caps.
TEST(GitHubRelease, FilesAndTheirFailures) {
  std::vector<Recorded> seen;
  std::map<std::string, Answer> answers = {
      {"https://github.com/owner/redave/releases/download/v1.1.1/redave", bad("GET a: HTTP 404", 404)},
      {"https://github.com/owner/redave/releases/download/v1.1.1/SHA256SUMS", ok("\xff\xfe")},
  };
  GitHubRelease source(kConfig, std::string("tok"), [&](const std::string& url, const std::optional<std::string>& token,
                                                         std::uint64_t cap) {
    seen.push_back({url, token, cap});
    // at() throws for any URL not in the map, so a wrongly built URL fails the test.
    return answers.at(url);
  });
  EXPECT_EQ(source.asset(kTag, "redave"), TextResult<std::string>(std::unexpected(std::string("GET a: HTTP 404"))));
  EXPECT_EQ(source.sha256sums(kTag), TextResult<std::string>(std::unexpected(std::string("SHA256SUMS is not UTF-8"))));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].token.has_value());  // the token goes to the API only
  EXPECT_EQ(seen[0].cap, kAssetCap);
  EXPECT_EQ(seen[1].cap, kChecksumCap);
}

// ---- versions and sidecars ----

TEST(Provisioning, VersionRule) {
  // No version gives the default "1.1.1". Exactly one leading 'v' is stripped, so "vv2" keeps
  // "v2". Pre-release and build suffixes are kept, and 64 characters are still accepted.
  const std::vector<std::pair<std::optional<std::string>, std::string>> good = {
      {std::nullopt, "1.1.1"}, {"1.1.1", "1.1.1"}, {"v1.1.1", "1.1.1"}, {"vv2", "v2"},
      {"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"}, {std::string(64, '7'), std::string(64, '7')}};
  for (const auto& [given, version] : good) {
    auto out = release_version(given);
    ASSERT_TRUE(out.has_value()) << given.value_or("(none)");
    EXPECT_EQ(*out, version);
  }
  // Refused: empty, a bare "v", an empty segment between dots, a leading '.', '-' or '+', a slash,
  // a space, and 65 characters. Each is InvalidArg.
  const std::vector<std::string> refused = {"", "v", "1..2", ".1", "-1", "+1", "1/2", "1 2", std::string(65, '8')};
  for (const std::string& bad_version : refused) {
    auto out = release_version(bad_version);
    ASSERT_FALSE(out.has_value()) << bad_version;
    EXPECT_EQ(out.error().kind(), core::ErrorKind::InvalidArg);
  }
}

// sidecar_text writes compact JSON with keys in the order sha256, verification, version.
// check_sidecar ignores key order and extra members and returns the recorded verification only
// when hash, version and word all match. A capitalised word, another version, an upper-case hash,
// a numeric version, a missing verification, an array or empty text all give nullopt.
TEST(Provisioning, Sidecar) {
  const std::string hex(64, 'a');
  EXPECT_EQ(sidecar_text(hex, RedaveVerification::attestation, "1.1.1"),
            R"({"sha256":")" + hex + R"(","verification":"attestation","version":"1.1.1"})");
  struct Case {
    std::string text;
    std::optional<RedaveVerification> proof;
  };
  const std::vector<Case> cases = {
      {sidecar_text(hex, RedaveVerification::checksum, "1.1.1"), RedaveVerification::checksum},
      {R"({"version":"1.1.1","extra":[1],"verification":"attestation","sha256":")" + hex + R"("})",
       RedaveVerification::attestation},
      {R"({"sha256":")" + hex + R"(","verification":"Checksum","version":"1.1.1"})", std::nullopt},
      {R"({"sha256":")" + hex + R"(","verification":"checksum","version":"1.1.2"})", std::nullopt},
      {R"({"sha256":")" + std::string(64, 'A') + R"(","verification":"checksum","version":"1.1.1"})", std::nullopt},
      {R"({"sha256":")" + hex + R"(","verification":"checksum","version":111})", std::nullopt},
      {R"({"sha256":")" + hex + R"(","version":"1.1.1"})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(check_sidecar(c.text, "1.1.1", hex), c.proof) << c.text;
}

// filesystem_refusal is a Precondition whose message reads "could not <verb> <path>: <reason>",
// followed by an indented hint line. The manual hint builds gh commands from the config and tag,
// with the same signer identity the automatic check uses.
TEST(Provisioning, RefusalsJoinTheirHints) {
  core::Error e = filesystem_refusal("install", "/s/redave", "Is a directory");
  EXPECT_EQ(e.kind(), core::ErrorKind::Precondition);
  EXPECT_EQ(e.message(),
            "could not install /s/redave: Is a directory\n  - the failure is on this machine's filesystem; the "
            "platform was not involved");
  EXPECT_EQ(manual_download_hint(kConfig, kTag),
            "manual download: `gh release download v1.1.1 --repo owner/redave --pattern redave` (then `gh attestation "
            "verify redave --repo owner/redave --cert-identity "
            "https://github.com/owner/redave/.github/workflows/release.yml@refs/tags/v1.1.1`), and pass its path as the "
            "binary or $TARNWICK_REDAVE");
}

}  // namespace
}  // namespace tarnwick::app::provision
