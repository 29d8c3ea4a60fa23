/*
 * Builds STS AssumeRole requests and reads STS credential answers with a small XML scanner.
 * xml_path_text walks nested elements with find_element, then decodes entities and trims the text.
 * parse_sts_credentials uses it both for STS's error code and message and for the four credential
 * fields. AssumeRoleProvider::provide_credentials runs the chain in order: check the region, get
 * the source credentials, build the request, hand it to the StsCaller, and parse the answer with
 * the source's secrets masked. Nothing here does network I/O or signing itself.
 */
#include "edges/aws/sts.hpp"

#include <fmt/format.h>

#include "core/region.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace tarnwick::edges::aws {
namespace {

using core::Error;
using core::ErrorKind;

// The inner text of the first element called `name` in `xml`.
std::optional<std::string_view> find_element(std::string_view xml, std::string_view name) {
  // Scans each '<' in turn. A match needs the name followed by '>', '/' or whitespace, so a search
  // for "Code" skips "<CodeX>". For example, "<A><B>x</B></A>" with name "B" gives "x". The body
  // ends at the first "</name>" after the start tag, and a start tag with no '>' or no closing tag
  // gives nothing.
  std::size_t pos = 0;
  for (;;) {
    auto open = xml.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    auto after = open + 1 + name.size();
    if (xml.substr(open + 1, name.size()) == name && after < xml.size() &&
        (xml[after] == '>' || xml[after] == ' ' || xml[after] == '\t' || xml[after] == '\n' ||
         xml[after] == '\r' || xml[after] == '/')) {
      auto tag_end = xml.find('>', after);
      if (tag_end == std::string_view::npos) return std::nullopt;
      // A start tag ending in "/>" is an empty element, so its text is the empty view rather than
      // nothing.
      if (xml[tag_end - 1] == '/') return std::string_view();  // <Name/>
      auto body_start = tag_end + 1;
      std::string close = fmt::format("</{}>", name);
      auto close_at = xml.find(close, body_start);
      if (close_at == std::string_view::npos) return std::nullopt;
      return xml.substr(body_start, close_at - body_start);
    }
    // Not a match: resume just after this '<', so the next tag is tried.
    pos = open + 1;
  }
}

// Copies `s`, turning the five named entities and decimal or hex character references into their
// characters. Anything it cannot read, such as "&nbsp;" or an '&' with no ';' within ten
// characters, is copied as a plain '&', and scanning goes on from the next character.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    auto semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i]);
      continue;
    }
    auto ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.starts_with('#')) {
      char32_t cp = 0;
      // A reference is "#" then decimal digits, or "#x"/"#X" then hex digits, so "&#65;" and
      // "&#x41;" both give 'A'.
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      auto digits = ent.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = (c >= '0' && c <= '9') ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        // Stopping once cp passes 0x10FFFF keeps the next multiply within char32_t, since 0x10FFFF
        // * 16 + 15 is far below 2^32.
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      if (!ok || cp > 0x10FFFF) {
        out.push_back(s[i]);
        continue;
      }
      core::append_utf8(out, cp);
    } else {
      out.push_back(s[i]);
      continue;
    }
    // Jump to the ';', and the loop's ++i then moves past it.
    i = semi;
  }
  return out;
}

std::string trim_copy(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Each step searches only inside the text found for the step before, so it matches the first
// element of that name at any depth below, not only a direct child.
std::optional<std::string> xml_path_text(std::string_view xml, std::initializer_list<std::string_view> path) {
  std::string_view cur = xml;
  for (auto step : path) {
    auto inner = find_element(cur, step);
    if (!inner) return std::nullopt;
    cur = *inner;
  }
  // Decoding comes before trimming, so whitespace written as a reference such as "&#32;" at either
  // end is trimmed too.
  return trim_copy(decode_entities(cur));
}

std::string sts_endpoint(std::string_view region) {
  std::string_view suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://sts.{}.{}/", region, suffix);
}

core::Result<void> check_endpoint_region(std::string_view region, std::string_view where) {
  // Success means core::region_host_label accepted the region. On failure, its message follows
  // `where` in a Credentials error that keeps it as the source.
  auto label = core::region_host_label(core::Region::unlisted(region));
  if (label) return {};
  return core::fail(credentials_error(fmt::format("{} names a region that cannot be used: {}", where,
                                                  label.error().message()))
                        .with_source(label.error()));
}

std::string assume_role_body(const AssumeRoleParams& p) {
  // The fixed action and API version come first, then the required fields, then ExternalId and
  // DurationSeconds only when set. DurationSeconds is written in decimal and is not encoded.
  std::string body = "Action=AssumeRole&Version=2011-06-15";
  body += "&RoleArn=" + core::percent_encode_component(p.role_arn);
  body += "&RoleSessionName=" + core::percent_encode_component(p.role_session_name);
  if (p.external_id) body += "&ExternalId=" + core::percent_encode_component(*p.external_id);
  if (p.duration_seconds) body += fmt::format("&DurationSeconds={}", *p.duration_seconds);
  return body;
}

StsRequest assume_role_request(const AssumeRoleParams& params, std::string_view region, Credentials source) {
  StsRequest r;
  r.operation = "AssumeRole";
  r.region = std::string(region);
  r.url = sts_endpoint(region);
  r.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  r.body = assume_role_body(params);
  r.credentials = std::move(source);
  return r;
}

core::Result<Credentials> parse_sts_credentials(std::uint16_t status, std::string_view body,
                                                std::string_view operation, std::string_view role_arn,
                                                std::string_view where, std::string_view refused_remedy,
                                                std::span<const std::string> secrets) {
  // Any status from 200 to 299 counts as an answer to read, and anything else is read as an
  // ErrorResponse.
  if (status < 200 || status > 299) {
    auto code = xml_path_text(body, {"ErrorResponse", "Error", "Code"});
    auto message = xml_path_text(body, {"ErrorResponse", "Error", "Message"});
    // STS's own account is quoted only when the error Code can be read: the code is masked, and
    // the message is masked and shortened by redact_head_chars with a limit of 400, or reads "no
    // message". Otherwise the body is not quoted at all.
    if (code) {
      auto shown = message ? core::redact_head_chars(*message, 400, secrets) : std::string("no message");
      return core::fail(credentials_error(fmt::format("STS refused {} of {} for {} (HTTP {}, {}: {}); {}", operation,
                                                      role_arn, where, status, core::redact_secrets(*code, secrets),
                                                      shown, refused_remedy)));
    }
    return core::fail(credentials_error(
        fmt::format("STS answered {} of {} for {} with HTTP {} and no error the client could read; try "
                    "again, and check the STS endpoint and region",
                    operation, role_arn, where, status)));
  }
  // For "AssumeRole", the fields are read at
  // AssumeRoleResponse/AssumeRoleResult/Credentials/<field>.
  const std::string response_element = fmt::format("{}Response", operation);
  const std::string result_element = fmt::format("{}Result", operation);
  auto field = [&](std::string_view name) {
    return xml_path_text(body, {response_element, result_element, "Credentials", name});
  };
  auto key = field("AccessKeyId");
  auto secret = field("SecretAccessKey");
  auto token = field("SessionToken");
  auto expiration = field("Expiration");
  // The first missing field is named, in this order. An empty key, secret or token counts as
  // missing, but an empty Expiration is passed on to parse_timestamp.
  const char* missing = !key || key->empty()           ? "AccessKeyId"
                        : !secret || secret->empty()   ? "SecretAccessKey"
                        : !token || token->empty()     ? "SessionToken"
                        : !expiration                  ? "Expiration"
                                                       : nullptr;
  if (missing != nullptr) {
    return core::fail(credentials_error(
        fmt::format("STS answered {} of {} for {} without {}/Credentials/{}; the endpoint may not be STS", operation,
                    role_arn, where, result_element, missing)));
  }
  // An Expiration that parse_timestamp cannot read fails the whole answer, even when the three
  // secrets are present.
  auto expires = parse_timestamp(*expiration);
  if (!expires) {
    return core::fail(credentials_error(fmt::format(
        "STS answered {} of {} for {} with an Expiration that is not an ISO 8601 time", operation, role_arn, where)));
  }
  Credentials c;
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  c.session_token = std::move(*token);
  c.expires_at = *expires;
  return c;
}

core::Result<Credentials> parse_assume_role_response(const StsResponse& response, std::string_view role_arn,
                                                     std::string_view where, std::span<const std::string> secrets) {
  return parse_sts_credentials(response.status, response.body, "AssumeRole", role_arn, where,
                               "check the role ARN, and that the role's trust policy lets the source identity "
                               "assume it",
                               secrets);
}

// The region is checked before the source is asked, so a bad region fails without fetching source
// credentials or calling STS. The source's failure, the caller's failure and STS's refusal each
// become a Credentials error naming the profile. The secret_values of the credentials the request
// carried are masked in what is quoted from STS.
core::Result<Credentials> AssumeRoleProvider::provide_credentials() {
  auto where = fmt::format("profile \"{}\"", profile_);
  if (auto region = check_endpoint_region(region_, where); !region) return core::fail(std::move(region.error()));
  auto source = source_->provide_credentials();
  if (!source) {
    return core::fail(credentials_error(fmt::format(
        "could not get the source credentials to assume {} for {}: {}", params_.role_arn, where,
        source.error().message())).with_source(source.error()));
  }
  auto request = assume_role_request(params_, region_, std::move(*source));
  auto answer = caller_(request);
  if (!answer) {
    return core::fail(credentials_error(fmt::format("the AssumeRole call to {} for {} did not complete: {}",
                                                    request.url, where, answer.error().message()))
                          .with_source(answer.error()));
  }
  return parse_assume_role_response(*answer, params_.role_arn, where, secret_values(request.credentials));
}

}  // namespace tarnwick::edges::aws
