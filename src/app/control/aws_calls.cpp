/*
 * Pure helpers for the hand-built S3 and STS calls. `element_text` is a plain substring lookup,
 * used both to read the account from a GetCallerIdentity answer and to pull Code, Message and
 * Region out of an error body. The body is masked for the signing secrets before anything from it
 * is quoted in an error, and `encode_object_key` prepares the S3 object path.
 */
#include "app/control/aws_calls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

std::optional<std::string> element_text(std::string_view body, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  auto at = body.find(open);
  // Only the first opening tag counts. For example, "<Code> NoSuchBucket </Code>" yields
  // "NoSuchBucket".
  if (at == std::string_view::npos) return std::nullopt;
  auto from = at + open.size();
  auto end = body.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(core::trim_ascii(body.substr(from, end - from)));
}

core::Error classify_s3_error(std::string_view description, std::uint16_t status, std::string_view raw_body,
                              std::span<const std::string> secrets) {
  // Masked before any element is taken out of it: every quoted piece is then clean.
  const std::string body = core::redact_secrets(core::utf8_lossy(raw_body), secrets);
  // Missing elements become empty strings, so the detail below always has both parts to join.
  const std::string code = element_text(body, "Code").value_or("");
  const std::string message = element_text(body, "Message").value_or("");
  // With neither part present, a fixed phrase is used; with only a code it reads like
  // "NoSuchBucket: ".
  const std::string detail =
      code.empty() && message.empty() ? std::string("the service sent no error code") : code + ": " + message;
  std::string remedy;
  core::ErrorKind kind = core::ErrorKind::Platform;
  // The order of these checks decides the kind. A 301 or a redirect code wins over the later
  // status checks, so a 403 carrying AuthorizationHeaderMalformed is Precondition, not
  // Credentials.
  if (status == 301 || code == "PermanentRedirect" || code == "AuthorizationHeaderMalformed") {
    auto region = element_text(body, "Region");
    remedy = fmt::format(
        "The bucket is in another region{}. The artifact bucket must be in the sandbox's region, where the image "
        "build reads it.",
        region ? " (" + *region + ")" : std::string());
    kind = core::ErrorKind::Precondition;
  } else if (status == 404 || code == "NoSuchBucket") {
    remedy = "The bucket does not exist in this account and region.";
    kind = core::ErrorKind::Precondition;
  } else if (status == 403) {
    remedy = "The identity is not allowed this call: an upload needs s3:PutObject on the bucket and key prefix.";
    kind = core::ErrorKind::Credentials;
  } else if (status == 429 || code == "SlowDown" || code == "Throttling" || code == "ThrottlingException") {
    remedy = "Throttled; retry the identical request.";
    kind = core::ErrorKind::Retryable;
  } else if (status >= 500) {
    remedy = "A service fault; retry the identical request.";
    kind = core::ErrorKind::Retryable;
  }
  auto text = fmt::format("{} failed with HTTP {}: {}. {}", description, status, detail, remedy);
  // With no remedy the message ends at the full stop after the detail.
  while (!text.empty() && std::string_view(" \t\n\r\f\v").find(text.back()) != std::string_view::npos) text.pop_back();
  return core::Error::make(kind, std::move(text));
}

std::string encode_object_key(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // When no slash is found, `slash - start` takes the rest of the key. Empty pieces survive, so
    // "a//b" keeps both slashes around an empty piece.
    auto slash = key.find('/', start);
    out += core::percent_encode_component(key.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

core::Result<std::string> read_caller_account(std::string_view raw_body, std::span<const std::string> secrets) {
  // The body is parsed unmasked; secrets are masked only in the quote of the error.
  const std::string body = core::utf8_lossy(raw_body);
  auto account = element_text(body, "Account");
  // Exactly twelve ASCII digits are accepted. An Account of "12345", or one with a letter, is
  // refused.
  bool ok = account && account->size() == 12 &&
            std::all_of(account->begin(), account->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) return *account;
  return core::fail(core::Error::make(
      core::ErrorKind::Platform,
      fmt::format("GetCallerIdentity answered 200 with no twelve-digit Account: {}",
                  core::redact_head_chars(body, 512, secrets))));
}

}  // namespace tarnwick::app
