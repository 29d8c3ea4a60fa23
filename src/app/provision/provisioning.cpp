/*
 * Provides the text helpers of provisioning: display names for the source and supplier enums,
 * release-version validation, the cache sidecar's JSON form and its check, and refusal errors that
 * carry indented hint lines.
 */
#include "app/provision/provisioning.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tarnwick::app::provision {

std::string_view name(RedaveSourceKind k) noexcept {
  switch (k) {
    case RedaveSourceKind::caller_supplied:
      return "caller-supplied";
    case RedaveSourceKind::cache:
      return "cache";
    case RedaveSourceKind::fetched:
      break;
  }
  // Placing "fetched" after the switch also covers any value outside the three listed.
  return "fetched";
}

// Any value other than `argument` reads "env".
std::string_view name(SuppliedBy s) noexcept { return s == SuppliedBy::argument ? "argument" : "env"; }

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A valid version has 1 to 64 characters, starts with an ASCII letter or digit, uses only letters,
// digits, '.', '+' and '-', and contains no "..". "1.2.0-rc1" passes, while ".1" and "1..2" fail.
bool follows_version_rule(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  if (!ascii_alnum(v.front())) return false;
  if (v.find("..") != std::string_view::npos) return false;
  for (char c : v) {
    if (!ascii_alnum(c) && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> release_version(const std::optional<std::string>& given) {
  std::string_view text = given ? std::string_view(*given) : kDefaultVersion;
  std::string_view version = text;
  // Only one leading 'v' is dropped: "v1.2" becomes "1.2", and "vv1" becomes "v1", which passes.
  // The error quotes the text as given.
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  if (follows_version_rule(version)) return std::string(version);
  return core::fail(refusal(
      core::ErrorKind::InvalidArg,
      fmt::format("{} is not a release version: expected a tag such as {} or v{}, made of letters, digits, `.`, `+`, "
                  "and `-`",
                  core::quoted(text), kDefaultVersion, kDefaultVersion),
      {"omit the version to provision the core's own, which is the one it is proven against"}));
}

std::string sidecar_text(std::string_view sha256_hex, RedaveVerification verification, std::string_view version) {
  // The ordered document writes keys as sha256, verification, version; `check_sidecar` looks
  // members up by key, so the order is not needed to read it back.
  nlohmann::ordered_json doc;
  doc["sha256"] = std::string(sha256_hex);
  doc["verification"] = std::string(name(verification));
  doc["version"] = std::string(version);
  return doc.dump();
}

std::optional<RedaveVerification> check_sidecar(std::string_view text, std::string_view version,
                                                std::string_view sha256_hex) {
  // Parsing runs with exceptions off, so malformed text yields a discarded value instead of
  // throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const std::string* {
    auto it = doc.find(key);
    // A member that is present but not a string counts as absent.
    return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* v = member("version");
  const std::string* sha = member("sha256");
  const std::string* how = member("verification");
  // All three members must be strings, with the version and digest matching exactly; the
  // verification text then decides the answer through `parse_verification`.
  if (!v || !sha || !how || *v != version || *sha != sha256_hex) return std::nullopt;
  return parse_verification(*how);
}

core::Error refusal(core::ErrorKind kind, std::string message, const std::vector<std::string>& hints) {
  for (const std::string& hint : hints) {
    // Each hint becomes its own line, e.g. "msg\n  - hint".
    message += "\n  - ";
    message += hint;
  }
  return core::Error::make(kind, std::move(message));
}

core::Error filesystem_refusal(std::string_view verb, std::string_view path, std::string_view io_text) {
  return refusal(core::ErrorKind::Precondition, fmt::format("could not {} {}: {}", verb, path, io_text),
                 {"the failure is on this machine's filesystem; the platform was not involved"});
}

std::string_view daemon_build_command() noexcept {
  return "cargo build --release --package redave --target aarch64-unknown-linux-musl";
}

std::string manual_download_hint(const ReleaseConfig& config, std::string_view tag) {
  // The placeholders are positional, so the tag, repository and asset name are each substituted in
  // several places.
  return fmt::format(
      "manual download: `gh release download {0} --repo {1} --pattern {2}` (then `gh attestation verify {2} --repo "
      "{1} --cert-identity {3}/{1}/{4}@refs/tags/{0}`), and pass its path as the binary or ${5}",
      tag, config.repository, kAssetName, config.web_origin, kReleaseWorkflow, kBinaryVariable);
}

}  // namespace tarnwick::app::provision
