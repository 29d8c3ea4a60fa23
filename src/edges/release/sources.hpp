// The local release directory source, and the fetch that proves a release's `redave` and
// writes it where the provisioning asks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/ports/provision.hpp"
#include "app/provision/provisioning.hpp"
#include "app/provision/release.hpp"
#include "edges/release/download.hpp"
#include "edges/sigstore/trust.hpp"

namespace tarnwick::edges::release {

namespace provision = app::provision;

// `<dir>/<tag>/<file>`, at most `cap` bytes; failures behind "$TARNWICK_RELEASE_DIR: ".
provision::TextResult<std::string> read_release_file(const std::filesystem::path& dir, const std::string& tag,
                                                     const std::string& file, std::uint64_t cap);

// A release's files from a local directory; never Unreachable, so never the SHA256SUMS road.
class LocalReleaseDir final : public provision::ReleaseSource {
 public:
  explicit LocalReleaseDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  provision::TextResult<std::string> asset(const std::string& tag, const std::string& file) override;
  provision::TextResult<std::string> sha256sums(const std::string& tag) override;
  provision::AttestationLookup attestation_bundles(const std::string& tag, const std::string& sha256_hex) override;

 private:
  std::filesystem::path dir_;
};

// The bundle check over trust material: the release workflow's identity, GitHub Actions'
// issuer and the SLSA provenance predicate.
provision::BundleCheck attestation_check(const sigstore::TrustMaterial& trust);

// What the fetch uses besides the settings; tests and tools change these.
struct FetchSetup {
  provision::ReleaseConfig config = provision::release_config();
  std::function<core::Result<sigstore::TrustMaterial>()> trust = [] { return sigstore::load_trust_material(); };
  DownloadSettings download;
};

using Fetched = provision::FetchedAsset;

// Proves the release's `redave` and writes exactly those bytes to `destination`.
provision::TextResult<Fetched> fetch_verified_release(const provision::ReleaseSettings& settings,
                                                      const std::string& tag,
                                                      const std::filesystem::path& destination,
                                                      const provision::ProgressSink& progress,
                                                      const FetchSetup& setup = {});

}  // namespace tarnwick::edges::release
