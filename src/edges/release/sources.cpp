/*
 * Supplies release files from a local directory or, through the downloader, from GitHub, and
 * proves the asset before writing it. fetch_verified_release loads the trust material and picks
 * LocalReleaseDir when a release directory is set, or a GitHubRelease source otherwise. It then
 * hands the source and attestation_check to verify_release_asset. The bytes are written to the
 * destination only after verification passes, and the result pairs the verification with the
 * SHA-256 of exactly those bytes.
 */
#include "edges/release/sources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "edges/files/unique_fd.hpp"
#include "edges/release/files.hpp"
#include "edges/sigstore/verifier.hpp"

namespace tarnwick::edges::release {

using provision::AttestationLookup;
using provision::TextResult;

TextResult<std::string> read_release_file(const std::filesystem::path& dir, const std::string& tag,
                                          const std::string& file, std::uint64_t cap) {
  const std::filesystem::path path = dir / tag / file;
  auto prefixed = [&](std::string text) {
    return std::unexpected(fmt::format("${}: {}", provision::kReleaseDirVariable, text));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return prefixed(fmt::format("could not open {}: {}", path.string(), io_text(errno)));
  // Reading one byte past the cap tells an exact-size file from an oversized one without reading
  // the rest: with cap 10, a 10-byte file returns 10 bytes and passes, and an 11-byte file returns
  // 11 and fails below.
  auto bytes = read_at_most(fd.get(), cap + 1);
  if (!bytes) return prefixed(fmt::format("could not read {}: {}", path.string(), io_text(bytes.error())));
  if (bytes->size() > cap) return prefixed(fmt::format("{} is over {} bytes", path.string(), cap));
  return std::move(*bytes);
}

TextResult<std::string> LocalReleaseDir::asset(const std::string& tag, const std::string& file) {
  return read_release_file(dir_, tag, file, provision::kAssetCap);
}

TextResult<std::string> LocalReleaseDir::sha256sums(const std::string& tag) {
  auto bytes = read_release_file(dir_, tag, std::string(provision::kChecksumFile), provision::kChecksumCap);
  // Lossy decoding changes the text only when it held invalid UTF-8, so comparing the result with
  // the raw bytes detects that.
  if (bytes && core::utf8_lossy(*bytes) != *bytes) {
    return std::unexpected(fmt::format("{} is not UTF-8", provision::kChecksumFile));
  }
  return bytes;
}

AttestationLookup LocalReleaseDir::attestation_bundles(const std::string& tag, const std::string&) {
  auto bytes = read_release_file(dir_, tag, std::string(provision::kBundleFile), provision::kBundleCap);
  // A missing or unreadable bundle file is reported as an answered lookup that carries the error
  // text.
  if (!bytes) return AttestationLookup::answered(std::move(bytes.error()));
  // The whole file is taken as a single bundle, with invalid UTF-8 replaced.
  std::vector<std::string> bundles{core::utf8_lossy(*bytes)};
  return AttestationLookup::found(std::move(bundles), {});  // a local file: no request, no secrets
}

provision::BundleCheck attestation_check(const sigstore::TrustMaterial& trust) {
  // The check keeps a reference to trust, so the trust material must outlive every use of the
  // returned function.
  return [&trust](std::string_view bundle, std::string_view artifact,
                  const std::string& identity) -> TextResult<void> {
    // Only the signing identity changes from call to call. The issuer and the predicate type are
    // fixed.
    sigstore::AttestationPolicy policy{identity, std::string(provision::kOidcIssuer),
                                       std::string(provision::kPredicateType)};
    auto verdict = sigstore::verify_attestation_bundle(trust, bundle, sigstore::view(artifact), policy);
    if (!verdict) return std::unexpected(verdict.error().message());
    return {};
  };
}

TextResult<Fetched> fetch_verified_release(const provision::ReleaseSettings& settings, const std::string& tag,
                                           const std::filesystem::path& destination,
                                           const provision::ProgressSink& progress, const FetchSetup& setup) {
  // Trust material is loaded first, so a failure there stops the fetch before any file is read or
  // any request is made.
  auto trust = setup.trust();
  if (!trust) return std::unexpected(trust.error().message());
  std::unique_ptr<provision::ReleaseSource> source;
  if (settings.release_dir) {
    const std::filesystem::path dir(*settings.release_dir);
    if (progress) {
      progress(fmt::format("reading {} {} from {} (${})", provision::kAssetName, tag, (dir / tag).string(),
                           provision::kReleaseDirVariable));
    }
    source = std::make_unique<LocalReleaseDir>(dir);
  } else {
    DownloadSettings download = setup.download;
    // An API origin set in the download settings wins, otherwise the release config's origin is
    // used. That origin decides which URLs receive the token.
    if (download.api_origin.empty()) download.api_origin = setup.config.api_origin;
    source = std::make_unique<provision::GitHubRelease>(setup.config, settings.github_token,
                                                        downloader(std::move(download)));
  }
  auto verified = provision::verify_release_asset(*source, attestation_check(*trust), setup.config, tag, progress);
  if (!verified) return std::unexpected(std::move(verified.error()));
  // Reached only after verification, so only verified bytes are written here.
  if (auto written = write_file(destination, verified->bytes); !written) {
    return std::unexpected(fmt::format("could not write {} to {}: {}", provision::kAssetName, destination.string(),
                                       io_text(written.error())));
  }
  // The hash is taken over the same verified bytes that were just written.
  return Fetched{verified->verification, core::sha256_hex(verified->bytes)};
}

}  // namespace tarnwick::edges::release
