/*
 * Builds the release's URLs and certificate identity from one fixed configuration, reads
 * SHA256SUMS lines, and proves a downloaded asset. `verify_release_asset` downloads the asset
 * through a `ReleaseSource`, hashes it, and asks the same source for attestation bundles. A found
 * bundle must pass the `BundleCheck` against the release workflow's identity, and a definite
 * answer without one fails. Only an unreachable lookup falls back to the release's SHA256SUMS
 * entry. `GitHubRelease` is that source over an injected `Download`: it tries the release's bundle
 * file first, then the attestations API with the token, and sorts each failure into an answer or
 * an outage by its HTTP status.
 */
#include "app/provision/release.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/redact.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#ifndef TARNWICK_GITHUB_WEB_ORIGIN
// Each default applies only when the build does not define the macro, so one build can point every
// URL below at other origins.
#define TARNWICK_GITHUB_WEB_ORIGIN "https://github.com"
#endif
#ifndef TARNWICK_GITHUB_API_ORIGIN
#define TARNWICK_GITHUB_API_ORIGIN "https://api.github.com"
#endif
#ifndef TARNWICK_RELEASE_REPOSITORY
#define TARNWICK_RELEASE_REPOSITORY "rorozodu/redave"
#endif

namespace tarnwick::app::provision {

// The pointer is set once on first call; C++ makes that static initialization thread-safe, so
// concurrent first callers share one config.
const ReleaseConfig& release_config() {
  // Never destroyed: a provisioning may still read it on another thread while the process exits.
  static const auto* config =
      new ReleaseConfig{TARNWICK_GITHUB_WEB_ORIGIN, TARNWICK_GITHUB_API_ORIGIN, TARNWICK_RELEASE_REPOSITORY};
  return *config;
}

std::string release_identity(const ReleaseConfig& config, std::string_view tag) {
  // For a web origin W, repository R and tag v1.1.1 this gives
  // "W/R/.github/workflows/release.yml@refs/tags/v1.1.1".
  return fmt::format("{}/{}/{}@refs/tags/{}", config.web_origin, config.repository, kReleaseWorkflow, tag);
}

std::string release_download_url(const ReleaseConfig& config, std::string_view tag, std::string_view file) {
  return fmt::format("{}/{}/releases/download/{}/{}", config.web_origin, config.repository, tag, file);
}

std::string attestations_url(const ReleaseConfig& config, std::string_view sha256_hex) {
  return fmt::format("{}/repos/{}/attestations/sha256:{}", config.api_origin, config.repository, sha256_hex);
}

std::string_view name(RedaveVerification v) noexcept {
  // There are two enumerators, so anything other than attestation names as "checksum".
  return v == RedaveVerification::attestation ? "attestation" : "checksum";
}

std::optional<RedaveVerification> parse_verification(std::string_view text) noexcept {
  // The match is exact and case-sensitive: "Attestation" or " checksum" gives nothing.
  if (text == "attestation") return RedaveVerification::attestation;
  if (text == "checksum") return RedaveVerification::checksum;
  return std::nullopt;
}

// ---- SHA256SUMS ----

namespace {

// The fields of one line, split at runs of Unicode white space.
std::vector<std::string_view> fields_of(std::string_view line) {
  // `start` holds the byte offset of the field being read, or npos between fields. For example,
  // "abc \t *redave" gives "abc" and "*redave".
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < line.size()) {
    std::size_t at = pos;
    // `next_scalar` advances `pos` past one scalar of possibly several bytes, so `at` keeps the
    // scalar's first byte as the field boundary.
    char32_t c = core::next_scalar(line, pos);
    if (core::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A field running to the end of the line has no white space after it and is closed here.
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

}  // namespace

std::optional<std::string> sha256sums_entry(std::string_view text, std::string_view file) {
  std::size_t begin = 0;
  // `<=` lets an empty text, or the empty tail after a final newline, run once as an empty line;
  // it has no fields and ends the loop.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    std::string_view line = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // Strips one trailing CR so CRLF files split the same as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = fields_of(line);
    // Lines with fewer than two fields are skipped; fields after the second are ignored.
    if (fields.size() >= 2) {
      std::string_view named = fields[1];
      while (!named.empty() && named.front() == '*') named.remove_prefix(1);
      // The first line naming the file wins; later duplicates are never read. The digest comes
      // back as written, and the caller lowercases it.
      if (named == file) return std::string(fields[0]);
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return std::nullopt;
}

// ---- the check ----

namespace {

std::string no_attestation(const std::string& tag, std::string_view text) {
  return fmt::format(
      "release {0} publishes no attestation for the {1} it served ({2}). Every release that ships {3} also publishes "
      "its attestation, so {3} was not consulted and the bytes were discarded: treat this as a replaced asset until "
      "shown otherwise. Releases before v0.5.0 carry neither; for those, download and verify manually.",
      tag, kAssetName, text, kChecksumFile);
}

// An empty sink drops the note.
void note(const ProgressSink& progress, const std::string& text) {
  if (progress) progress(text);
}

}  // namespace

TextResult<VerifiedAsset> verify_release_asset(ReleaseSource& source, const BundleCheck& check,
                                               const ReleaseConfig& config, const std::string& tag,
                                               const ProgressSink& progress) {
  auto bytes = source.asset(tag, std::string(kAssetName));
  // A failed download ends the check before any hashing or lookup.
  if (!bytes) {
    return std::unexpected(
        fmt::format("could not download {} {} from {}: {}", kAssetName, tag, config.repository, bytes.error()));
  }
  const std::string hex = core::sha256_hex(*bytes);
  AttestationLookup lookup = source.attestation_bundles(tag, hex);
  switch (lookup.kind) {
    case AttestationLookup::Kind::Found: {
      // A Found lookup with no bundles counts as a definite absence: it fails rather than falling
      // back to SHA256SUMS.
      if (lookup.bundles.empty()) return std::unexpected(no_attestation(tag, "the lookup listed no bundles"));
      note(progress, fmt::format("downloaded {} {}; verifying its attestation", kAssetName, tag));
      const std::string identity = release_identity(config, tag);
      std::vector<std::string> failures;
      // Bundles are tried in the source's order, and the first that passes proves the bytes. Only
      // when all fail is every failure reported, joined by "; ".
      for (const std::string& bundle : lookup.bundles) {
        auto verdict = check(bundle, *bytes, identity);
        if (verdict) return VerifiedAsset{std::move(*bytes), RedaveVerification::attestation};
        // A verdict may quote the bundle, which is the lookup's answer.
        failures.push_back(core::redact_secrets(verdict.error(), lookup.secrets));
      }
      return std::unexpected(
          fmt::format("the attestation for {} {} did not verify: {}. The bytes were discarded; do not retry with "
                      "verification off.",
                      kAssetName, tag, fmt::join(failures, "; ")));
    }
    // A definite answer without an attestation fails closed; SHA256SUMS is never read in this
    // case.
    case AttestationLookup::Kind::Answered:
      return std::unexpected(no_attestation(tag, lookup.text));
    case AttestationLookup::Kind::Unreachable:
      // Only an unreachable lookup reaches the SHA256SUMS fallback below.
      break;
  }
  note(progress, fmt::format("downloaded {} {}, but GitHub couldn't be reached for its attestation bundle ({}); "
                             "checking {}",
                             kAssetName, tag, lookup.text, kChecksumFile));
  auto sums = source.sha256sums(tag);
  if (!sums) {
    return std::unexpected(fmt::format(
        "downloaded {0} {1}, but could neither fetch an attestation for it ({2}) nor the release's {3} ({4}). An "
        "unverified download proves nothing about the bytes, so this fails closed. Releases before v0.5.0 ship no "
        "{3}; for those, download and verify manually.",
        kAssetName, tag, lookup.text, kChecksumFile, sums.error()));
  }
  auto entry = sha256sums_entry(*sums, kAssetName);
  if (!entry) {
    return std::unexpected(
        fmt::format("the release's SHA256SUMS has no entry for {}, so nothing to verify against", kAssetName));
  }
  // Lowercasing lets an uppercase digest in the file match the hash of the download.
  std::string expected = core::ascii_lower(*entry);
  if (expected != hex) {
    return std::unexpected(fmt::format(
        "SHA256 mismatch for {}: the release says {}, the download hashed to {}. The bytes were not installed; retry, "
        "and if it repeats, treat the mismatch as the finding rather than the obstacle.",
        kAssetName, expected, hex));
  }
  note(progress, fmt::format("{} entry for {} {} matched", kChecksumFile, kAssetName, tag));
  return VerifiedAsset{std::move(*bytes), RedaveVerification::checksum};
}

// ---- GitHub ----

std::expected<std::vector<std::string>, DownloadFailure> read_attestations_answer(
    std::string_view body, std::span<const std::string> secrets) {
  using Json = nlohmann::ordered_json;
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected(
        DownloadFailure{fmt::format("the response is not JSON: {}", core::redact_secrets(e.what(), secrets)), 200});
  }
  // `list` stays null when the body is not an object or has no "attestations" member; both give
  // the same refusal.
  const Json* list = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("attestations");
    if (it != doc.end()) list = &*it;
  }
  if (!list || !list->is_array()) {
    // Status 200 marks every one of these failures as a definite answer from the service, not an
    // outage.
    return std::unexpected(DownloadFailure{"the response has no `attestations` list", 200});
  }
  std::vector<std::string> bundles;
  for (const Json& element : *list) {
    // Non-object elements and elements without an object "bundle" are skipped silently.
    if (!element.is_object()) continue;
    auto it = element.find("bundle");
    if (it == element.end() || !it->is_object()) continue;
    // Dumped compact (indent -1), with invalid UTF-8 replaced rather than thrown on.
    bundles.push_back(it->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (!bundles.empty()) return bundles;
  // An empty list means no attestation exists; a list whose elements were all skipped gets its own
  // message.
  if (list->empty()) return std::unexpected(DownloadFailure{"no attestation for the digest", 200});
  return std::unexpected(DownloadFailure{"the response lists attestations with no inline bundle", 200});
}

namespace {

// An absent status, meaning no HTTP response, never counts as success.
bool success_status(const std::optional<std::uint16_t>& status) { return status && *status >= 200 && *status <= 299; }

}  // namespace

TextResult<std::string> GitHubRelease::asset(const std::string& tag, const std::string& file) {
  auto body = download_(release_download_url(config_, tag, file), std::nullopt, kAssetCap);
  // Only the message is kept; the HTTP status is dropped here.
  if (!body) return std::unexpected(std::move(body.error().message));
  return std::move(*body);
}

TextResult<std::string> GitHubRelease::sha256sums(const std::string& tag) {
  auto body = download_(release_download_url(config_, tag, kChecksumFile), std::nullopt, kChecksumCap);
  if (!body) return std::unexpected(std::move(body.error().message));
  // Lossy conversion changes only invalid UTF-8, so a difference means the file is not UTF-8.
  if (core::utf8_lossy(*body) != *body) return std::unexpected(fmt::format("{} is not UTF-8", kChecksumFile));
  return std::move(*body);
}

AttestationLookup GitHubRelease::attestation_bundles(const std::string& tag, const std::string& sha256_hex) {
  // The bundle file is fetched without the token, since the token goes only to the API origin.
  auto file = download_(release_download_url(config_, tag, kBundleFile), std::nullopt, kBundleCap);
  if (file) {
    std::vector<std::string> bundles{core::utf8_lossy(*file)};
    return AttestationLookup::found(std::move(bundles), {});  // fetched without the token
  }
  // The bundle file exists but could not be had whole: that is an answer, not an outage.
  if (success_status(file.error().status)) return AttestationLookup::answered(std::move(file.error().message));

  // The API lookup runs only when the bundle file could not be had and its failure carried no 2xx
  // status.
  auto answer = download_(attestations_url(config_, sha256_hex), token_, kLookupCap);
  std::vector<std::string> secrets;
  // The token is listed as a secret so that parse errors, and verdicts on these bundles, mask it.
  if (token_) secrets.push_back(*token_);
  std::expected<std::vector<std::string>, DownloadFailure> bundles =
      answer ? read_attestations_answer(*answer, secrets) : std::unexpected(std::move(answer.error()));
  // The rate-limit hint is added only when no token was sent and the API download itself failed. A
  // parse failure has status 200, so it never gets the hint.
  if (!answer && !token_) {
    auto& failure = bundles.error();
    if (failure.status == 403 || failure.status == 429) {
      failure.message = fmt::format("{} (the unauthenticated rate limit; set {} to raise it)", failure.message,
                                    kTokenVariable);
    }
  }
  if (bundles) return AttestationLookup::found(std::move(*bundles), std::move(secrets));
  const DownloadFailure& lookup = bundles.error();
  std::string text =
      fmt::format("the {} asset: {}; the attestations API: {}", kBundleFile, file.error().message, lookup.message);
  // For example, a bundle file answering 404 with an API timeout is a definite answer, so no
  // checksum fallback. Two failures that both lack a status are unreachable.
  bool definite = lookup.status == 404 || success_status(lookup.status) || file.error().status == 404;
  return definite ? AttestationLookup::answered(std::move(text)) : AttestationLookup::unreachable(std::move(text));
}

}  // namespace tarnwick::app::provision
