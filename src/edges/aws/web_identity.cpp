/*
 * Exchanges a web identity token read from a file for session credentials through an unsigned STS
 * AssumeRoleWithWebIdentity POST. read_token supplies the token and web_identity_body builds the
 * form. parse_web_identity_response hands the answer to parse_sts_credentials with the token as
 * the one secret to mask.
 */
#include "edges/aws/web_identity.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"
#include "edges/aws/sts.hpp"
#include "edges/system/read_file.hpp"

namespace tarnwick::edges::aws {
namespace {

// Only trailing newlines, carriage returns and spaces are stripped, and a file that holds nothing
// else is refused as empty. A read failure reports the strerror text of the code that
// read_file_bytes returns.
core::Result<std::string> read_token(const std::string& path, std::string_view where) {
  auto read = read_file_bytes(path);
  if (!read) {
    return core::fail(credentials_error(fmt::format(
        "could not read the web identity token file {} of {}: {}; check the path and that this user may read it",
        path, where, std::strerror(read.error().error))));
  }
  std::string token = std::move(*read);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) {
    return core::fail(credentials_error(fmt::format(
        "the web identity token file {} of {} is empty; the platform that issues the token has not written it",
        path, where)));
  }
  return token;
}

}  // namespace

std::string web_identity_body(const WebIdentityParams& p, std::string_view token) {
  std::string body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15";
  body += "&RoleArn=" + core::percent_encode_component(p.role_arn);
  body += "&RoleSessionName=" + core::percent_encode_component(p.role_session_name);
  // The token is percent-encoded like the other values. This form carries no ExternalId or
  // DurationSeconds.
  body += "&WebIdentityToken=" + core::percent_encode_component(token);
  return body;
}

core::Result<Credentials> parse_web_identity_response(const HttpAnswer& answer, std::string_view role_arn,
                                                      std::string_view where, std::span<const std::string> secrets) {
  return parse_sts_credentials(answer.status, answer.body, "AssumeRoleWithWebIdentity", role_arn, where,
                               "check the role ARN, that the token has not expired, and that the role's trust "
                               "policy accepts the token's issuer and subject",
                               secrets);
}

// The cheap configuration checks run first: no region, a region that region_host_label refuses, or
// an empty HTTP caller each fail before the token file is touched. The token is read again on
// every call, and the request carries no credentials.
core::Result<Credentials> WebIdentityProvider::provide_credentials() {
  if (region_.empty()) {
    return core::fail(credentials_error(fmt::format(
        "{} assumes a role with a web identity token, which needs a region for the STS call, and none was given",
        where_)));
  }
  if (auto region = check_endpoint_region(region_, where_); !region) return core::fail(std::move(region.error()));
  if (!http_) return core::fail(credentials_error("no HTTP client is configured for the web identity STS call"));
  auto token = read_token(params_.token_file, where_);
  if (!token) return core::fail(token.error());
  HttpCall call;
  call.method = "POST";
  call.url = sts_endpoint(region_);
  call.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
  call.body = web_identity_body(params_, *token);
  auto answer = http_(call);
  if (!answer) {
    return core::fail(credentials_error(fmt::format("the AssumeRoleWithWebIdentity call to {} for {} did not "
                                                    "complete: {}",
                                                    call.url, where_, answer.error().message()))
                          .with_source(answer.error()));
  }
  // The token is the secret here: if STS echoes it in an error code or message, it is masked
  // there.
  const std::vector<std::string> secrets{*token};  // STS may quote the token back
  return parse_web_identity_response(*answer, params_.role_arn, where_, secrets);
}

}  // namespace tarnwick::edges::aws
