/*
 * Checks request members against the service model's length and pattern limits before any call is
 * made. Each public check tests emptiness and length bounds first, then the character shape, so
 * the earliest failing rule picks the message. A failure is an invalid-argument Error naming the
 * member, the rule and the service model version. An empty Check means the value passed. Patterns
 * are matched by hand with ASCII-only tests. require_identifier ends by delegating to
 * require_path_segment, so identifiers get both checks.
 */
#include "core/checks.hpp"

#include <fmt/format.h>

#include "core/service_model.hpp"
#include "core/text.hpp"

namespace tarnwick::core {
namespace {

// Identifiers of 256 characters pass; 257 are refused.
constexpr std::size_t kIdentifierMax = 256;
// Only quoted in the identifier-length message; no check here enforces it.
constexpr std::size_t kImageArnMax = 2048;
// Shared ceiling: both the Version and NonBlankString checks refuse lengths above 2048.
constexpr std::size_t kVersionMax = 2048;
constexpr std::size_t kRoleArnMin = 20;
constexpr std::size_t kRoleArnMax = 2048;
constexpr std::size_t kLogGroupMax = 512;
// The log-stream shape's own ceiling, which is only quoted in the message; the enforced limit is
// the lower one below.
constexpr std::size_t kLogStreamShapeMax = 512;
// 512 minus the 17 characters the client appends ('/' plus 16 hex). So 495 + 17 = 512, and a
// 495-character name still fits the shape once suffixed.
constexpr std::size_t kLogStreamMax = 495;

// These strings appear only in messages. Matching is done by the hand-written loops below, which
// must stay in step with them.
constexpr std::string_view kNoWhitespacePattern = "[^\\s]+";
constexpr std::string_view kRoleArnPattern = "arn:aws[a-z\\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\\-_/]+";
constexpr std::string_view kLogGroupPattern = "[a-zA-Z0-9_\\-/.#]+";
constexpr std::string_view kLogStreamPattern = "[^:*]*";

// Every rejection in this file goes through here, so all of them carry the invalid-argument error
// kind.
Check refuse(std::string message) { return fail(Error::invalid_arg(std::move(message))); }

// Only tab, newline, form feed, carriage return and space count. Any other byte, including
// non-ASCII ones, is treated as non-whitespace.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, so the result never depends on the C locale the way std::isalnum would.
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns the offending character itself, such as a trailing '\n', so callers can show which
// whitespace was found.
std::optional<char> first_whitespace(std::string_view v) {
  for (char c : v) {
    if (is_ascii_whitespace(c)) return c;
  }
  return std::nullopt;
}

// arn:aws[a-z\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\-_/]+ matched by hand.
bool role_arn_shape(std::string_view s) {
  constexpr std::string_view kArn = "arn:aws";
  if (!s.starts_with(kArn)) return false;
  s.remove_prefix(kArn.size());
  // The text after "arn:aws" up to the next colon may be empty or hold only lowercase letters and
  // '-'. So "arn:aws:" and "arn:aws-abc:" pass, while "arn:awsX:" fails.
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  for (char c : s.substr(0, colon)) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  // Strips only up to the colon and leaves it in place, so the ":iam::" test below starts at it.
  s.remove_prefix(colon);
  constexpr std::string_view kIam = ":iam::";
  if (!s.starts_with(kIam)) return false;
  s.remove_prefix(kIam.size());
  colon = s.find(':');
  // The account id must be exactly twelve characters long before the next colon. Eleven digits put
  // the colon at 11, and no colon gives npos; both fail here before the digit test.
  if (colon != 12) return false;
  for (char c : s.substr(0, 12)) {
    if (!is_digit(c)) return false;
  }
  s.remove_prefix(12);
  constexpr std::string_view kRole = ":role";
  if (!s.starts_with(kRole)) return false;
  s.remove_prefix(kRole.size());
  // As in the pattern, the slash after "role" is optional and is consumed at most once.
  if (s.starts_with('/')) s.remove_prefix(1);
  // The name needs at least one character, matching the pattern's trailing '+'.
  if (s.empty()) return false;
  for (char c : s) {
    if (!(is_alnum(c) || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '@' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

Check require_identifier(std::string_view member, std::string_view value) {
  // Checked first, so an empty value never reaches the length or path-segment checks.
  if (value.empty()) {
    return refuse(fmt::format(
        "{} is empty, but the identifier shapes require at least 1 character (service model {}). An empty "
        "identifier is not refused as a blank field — most of these are URI parameters, so it collapses the "
        "path onto the collection: `/rorozodu/` is the listing rather than one VM, and a request that "
        "addresses the wrong resource can succeed.",
        member, kServiceModelVersion));
  }
  if (value.size() > kIdentifierMax) {
    return refuse(fmt::format(
        "{} is {} characters, over the {} the RozuzedIdentifier and RozuzedImageIdentifier shapes allow "
        "(service model {}). Note the model disagrees with itself here: RozuzedImageArn permits {}, and that "
        "is the shape the service answers with on GetRozuzed's imageArn — so if this value came back from a "
        "response rather than being chosen here, it is a service-side inconsistency worth reporting rather "
        "than a length to shorten.",
        member, value.size(), kIdentifierMax, kServiceModelVersion, kImageArnMax));
  }
  // Reached only once the length is in range; every identifier also gets the dot-segment check.
  return require_path_segment(member, value);
}

Check require_path_segment(std::string_view member, std::string_view value) {
  // Only exact "." and ".." are refused; "...", ".x" and an empty value all pass here.
  if (value != "." && value != "..") return {};
  return refuse(fmt::format(
      "{} is {}, which cannot be a path segment: URL normalisation resolves \".\" and \"..\" away, so the "
      "request would address another resource. Pass the actual name or id.",
      member, quoted(value)));
}

Check check_port_number(std::string_view member, std::uint16_t port) {
  // Zero is the only std::uint16_t below the minimum of 1, and the type caps the value at 65535,
  // so no upper check is needed.
  if (port != 0) return {};
  return refuse(fmt::format(
      "{} is {}, under the PortNumber minimum of {} (service model {}). Port 0 means 'let the kernel "
      "choose' to a listener and is not a port the platform can forward to — a proxy token minted for it "
      "authorizes nothing, and an image whose hooks block names it has no reachable hook endpoint. Name the "
      "port the daemon actually listens on ({} by default).",
      member, 0, 1, kServiceModelVersion, kDefaultAgentPort));
}

Check validate_version_shape(std::string_view member, std::string_view value) {
  if (value.empty()) {
    return refuse(fmt::format(
        "{} is empty, but the Version shape requires at least 1 character (service model {}). Omit the member "
        "entirely to let the service choose — an absent version and a blank one are different requests, and "
        "only the first is legal.",
        member, kServiceModelVersion));
  }
  if (value.size() > kVersionMax) {
    return refuse(fmt::format("{} is {} characters, over the Version ceiling of {} (service model {}).", member,
                              value.size(), kVersionMax, kServiceModelVersion));
  }
  // Whitespace anywhere is refused, not just at the ends; the message names the first whitespace
  // character found.
  if (auto c = first_whitespace(value)) {
    return refuse(fmt::format(
        "{} {} contains whitespace ({}), which the Version pattern {} forbids anywhere in the value (service "
        "model {}). A version pasted from a terminal carries a trailing newline and looks fine; this is that.",
        member, quoted(value), quoted_char(static_cast<unsigned char>(*c)), quoted(kNoWhitespacePattern),
        kServiceModelVersion));
  }
  return {};
}

Check validate_non_blank_string(std::string_view member, std::string_view value) {
  if (value.empty()) {
    return refuse(fmt::format(
        "{} is empty, but the NonBlankString shape requires at least 1 character (service model {}). The "
        "shape's own documentation reads 'a string which is not empty or blank (only whitespace)'.",
        member, kServiceModelVersion));
  }
  // Uses the same 2048 ceiling as the Version check.
  if (value.size() > kVersionMax) {
    return refuse(fmt::format("{} is {} characters, over the NonBlankString ceiling of {} (service model {}).",
                              member, value.size(), kVersionMax, kServiceModelVersion));
  }
  // Stricter than "not blank": "a b" is refused just like a value made only of spaces.
  if (auto c = first_whitespace(value)) {
    return refuse(fmt::format(
        "{} {} contains whitespace ({}), which the NonBlankString pattern {} forbids anywhere in the value "
        "(service model {}). A URI pasted from a console carries a trailing newline and looks fine; this is "
        "that.",
        member, quoted(value), quoted_char(static_cast<unsigned char>(*c)), quoted(kNoWhitespacePattern),
        kServiceModelVersion));
  }
  return {};
}

Check validate_role_arn(std::string_view member, std::string_view value) {
  // For example, a role name such as "builder" (7 characters) lands here, and the message echoes
  // it back inside a sample ARN.
  if (value.size() < kRoleArnMin) {
    return refuse(fmt::format(
        "{} {} is {} characters, under the RoleArn minimum of {} (service model {}). A value this short is "
        "almost always a role *name* where the ARN was wanted — `arn:aws:iam::<12-digit-account>:role/{}` is "
        "the shape.",
        member, quoted(value), value.size(), kRoleArnMin, kServiceModelVersion, value));
  }
  if (value.size() > kRoleArnMax) {
    return refuse(fmt::format("{} is {} characters, over the RoleArn ceiling of {} (service model {}).", member,
                              value.size(), kRoleArnMax, kServiceModelVersion));
  }
  // Runs after both length checks, so a too-short value gets the length message rather than the
  // shape one.
  if (!role_arn_shape(value)) {
    return refuse(fmt::format(
        "{} {} does not match the RoleArn pattern {} (service model {}). It wants `arn:aws:iam::` then "
        "**exactly twelve digits** of account id then `:role/` and a name — so the three things this catches "
        "are a role name passed as an ARN, an ARN for some other service, and an account id with a digit "
        "dropped. Rejected here rather than by AWS because for buildRoleArn the create call happens *after* "
        "the artifact upload, so the service's answer costs you the upload first. Whether the role exists "
        "and grants logs on {}/* is not checkable locally and is still the service's answer to give.",
        member, quoted(value), quoted(kRoleArnPattern), kServiceModelVersion, kDefaultLogGroupPrefix));
  }
  return {};
}

// Takes no member name, since the member is fixed in every message.
Check validate_log_group(std::string_view value) {
  if (value.empty()) {
    return refuse(fmt::format(
        "logging.cloudWatch.logGroup is empty, but the CloudWatchLoggingLogGroupString shape requires at "
        "least 1 character (service model {}). Omit the setting entirely to take the service default — a "
        "service-created group under {}/<image-name>.",
        kServiceModelVersion, kDefaultLogGroupPrefix));
  }
  if (value.size() > kLogGroupMax) {
    return refuse(fmt::format(
        "logging.cloudWatch.logGroup is {} characters, over the CloudWatchLoggingLogGroupString ceiling of {} "
        "(service model {}).",
        value.size(), kLogGroupMax, kServiceModelVersion));
  }
  // The first character outside letters, digits and "_-/.#" causes a refusal. The message shows
  // the whole value but not which character failed.
  for (char c : value) {
    if (is_alnum(c) || c == '_' || c == '-' || c == '/' || c == '.' || c == '#') continue;
    return refuse(fmt::format(
        "logging.cloudWatch.logGroup {} does not match the CloudWatchLoggingLogGroupString pattern {} "
        "(service model {}) — letters, digits, and `_ - / . #` only. A colon usually means an ARN was pasted "
        "where the group *name* was wanted. Rejected here rather than by AWS because the create call happens "
        "after the artifact upload, so the service's answer costs you the upload first.",
        quoted(value), quoted(kLogGroupPattern), kServiceModelVersion));
  }
  return {};
}

Check validate_log_stream(std::string_view value) {
  if (value.empty()) {
    return refuse(fmt::format(
        "logging.cloudWatch.logStream is empty, but the CloudWatchLoggingLogStreamString shape requires at "
        "least 1 character (service model {}). Omit the setting to let the service name the streams inside "
        "the configured group.",
        kServiceModelVersion));
  }
  // Enforces 495 rather than the shape's 512; see kLogStreamMax for the arithmetic.
  if (value.size() > kLogStreamMax) {
    return refuse(fmt::format(
        "logging.cloudWatch.logStream is {} characters, over this client's ceiling of {}. The shape's own "
        "ceiling is {} (service model {}), and the client always appends a 17-character per-build "
        "discriminator (`/` + 16 hex) — one image build is three VMs writing three streams, and the member is "
        "an exact stream name, so a fixed configured name would collapse every build's streams into one. The "
        "discriminator is what keeps them tellable apart, and it needs its room.",
        value.size(), kLogStreamMax, kLogStreamShapeMax, kServiceModelVersion));
  }
  // find_first_of reports whichever of ':' or '*' comes first, and that character is quoted in the
  // message.
  if (auto at = value.find_first_of(":*"); at != std::string_view::npos) {
    return refuse(fmt::format(
        "logging.cloudWatch.logStream {} contains {}, which the CloudWatchLoggingLogStreamString pattern {} "
        "forbids anywhere in the value (service model {}). A `*` usually means a prefix or glob was intended "
        "— the member is an exact stream name, prefixes are unsupported, and this client's own per-build "
        "suffix is how a configured name behaves like one.",
        quoted(value), quoted_char(static_cast<unsigned char>(value[at])), quoted(kLogStreamPattern),
        kServiceModelVersion));
  }
  return {};
}

}  // namespace tarnwick::core
