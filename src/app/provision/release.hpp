// One `redave` release as the provisioning reads it: the sources of its files, what an
// attestation lookup can answer, and the check that proves the downloaded bytes (an
// attestation first; the release's SHA256SUMS only when GitHub could not be reached for one).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app::provision {

// A failure for a person to read; callers quote it in their own messages.
template <class T>
using TextResult = std::expected<T, std::string>;

inline constexpr std::string_view kAssetName = "redave";
inline constexpr std::string_view kChecksumFile = "SHA256SUMS";
inline constexpr std::string_view kBundleFile = "redave.sigstore.json";
inline constexpr std::string_view kReleaseWorkflow = ".github/workflows/release.yml";
inline constexpr std::string_view kPredicateType = "https://slsa.dev/provenance/v1";
inline constexpr std::string_view kOidcIssuer = "https://token.actions.githubusercontent.com";
inline constexpr std::string_view kTokenVariable = "GITHUB_TOKEN";
inline constexpr std::string_view kReleaseDirVariable = "TARNWICK_RELEASE_DIR";

inline constexpr std::uint64_t kAssetCap = 64ull << 20;
inline constexpr std::uint64_t kChecksumCap = 1ull << 20;
inline constexpr std::uint64_t kBundleCap = 1ull << 20;
inline constexpr std::uint64_t kLookupCap = 8ull << 20;

// Where releases come from: secure origins without a trailing slash, and owner/name.
struct ReleaseConfig {
  std::string web_origin;
  std::string api_origin;
  std::string repository;
};
// This build's settings (named in the README); nothing in the environment changes them.
const ReleaseConfig& release_config();

// The release workflow's certificate identity for one tag.
std::string release_identity(const ReleaseConfig& config, std::string_view tag);
// "{web}/{repo}/releases/download/{tag}/{file}".
std::string release_download_url(const ReleaseConfig& config, std::string_view tag, std::string_view file);
// "{api}/repos/{repo}/attestations/sha256:{hex}".
std::string attestations_url(const ReleaseConfig& config, std::string_view sha256_hex);

// What an attestation lookup answered.
struct AttestationLookup {
  enum class Kind : std::uint8_t { Found, Answered, Unreachable };
  Kind kind = Kind::Answered;
  std::vector<std::string> bundles;  // Found: bundle JSON texts, in the source's order
  std::string text;                  // Answered, Unreachable: why there is none
  // Found: the secrets the request that fetched the bundles carried, masked in what a
  // verdict on them quotes.
  std::vector<std::string> secrets;

  static AttestationLookup found(std::vector<std::string> bundles, std::vector<std::string> secrets) {
    return {Kind::Found, std::move(bundles), {}, std::move(secrets)};
  }
  static AttestationLookup answered(std::string text) { return {Kind::Answered, {}, std::move(text), {}}; }
  static AttestationLookup unreachable(std::string text) { return {Kind::Unreachable, {}, std::move(text), {}}; }
};

// One release's material.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  virtual TextResult<std::string> asset(const std::string& tag, const std::string& file) = 0;
  virtual TextResult<std::string> sha256sums(const std::string& tag) = 0;
  virtual AttestationLookup attestation_bundles(const std::string& tag, const std::string& sha256_hex) = 0;
};

enum class RedaveVerification : std::uint8_t { attestation, checksum };
std::string_view name(RedaveVerification v) noexcept;
std::optional<RedaveVerification> parse_verification(std::string_view text) noexcept;

using ProgressSink = std::function<void(const std::string& note)>;
// Whether one bundle (JSON text) proves the bytes for the identity; the failure's text.
using BundleCheck = std::function<TextResult<void>(std::string_view bundle, std::string_view artifact,
                                                   const std::string& identity)>;

struct VerifiedAsset {
  std::string bytes;
  RedaveVerification verification = RedaveVerification::attestation;
};

// Downloads the asset and proves it; every outcome but a verified attestation or (after an
// unreachable lookup) a matching SHA256SUMS entry is a failure, and the bytes are dropped.
TextResult<VerifiedAsset> verify_release_asset(ReleaseSource& source, const BundleCheck& check,
                                               const ReleaseConfig& config, const std::string& tag,
                                               const ProgressSink& progress);

// The digest field of the first SHA256SUMS line naming `file` (leading "*" dropped), as
// written; nothing when no line names it.
std::optional<std::string> sha256sums_entry(std::string_view text, std::string_view file);

// ---- the GitHub release source's rules, over an injectable download ----

struct DownloadFailure {
  std::string message;
  std::optional<std::uint16_t> status;
};
// GET `url` (with the bearer token only for the API origin), the body at most `cap` bytes.
using Download = std::function<std::expected<std::string, DownloadFailure>(
    const std::string& url, const std::optional<std::string>& token, std::uint64_t cap)>;

// The release files from the web origin and the attestations lookup from the API.
class GitHubRelease final : public ReleaseSource {
 public:
  GitHubRelease(ReleaseConfig config, std::optional<std::string> token, Download download)
      : config_(std::move(config)), token_(std::move(token)), download_(std::move(download)) {}
  TextResult<std::string> asset(const std::string& tag, const std::string& file) override;
  TextResult<std::string> sha256sums(const std::string& tag) override;
  AttestationLookup attestation_bundles(const std::string& tag, const std::string& sha256_hex) override;

 private:
  ReleaseConfig config_;
  std::optional<std::string> token_;
  Download download_;
};

// The bundles of an attestations answer (each "bundle" object as compact JSON), or the
// failure with the status 200 that makes it a definite answer. The parser's complaint quotes
// what it last read of the body, so the `secrets` the request carried are masked in it.
std::expected<std::vector<std::string>, DownloadFailure> read_attestations_answer(
    std::string_view body, std::span<const std::string> secrets);

}  // namespace tarnwick::app::provision
