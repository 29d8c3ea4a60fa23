#include "edges/aws/web_identity.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "edges/aws/sts.hpp"

namespace tarnwick::edges::aws {
namespace {

core::Error credentials_error(std::string message) {
  return core::Error::make(core::ErrorKind::Credentials, std::move(message));
}

core::Result<std::string> read_token(const std::string& path, std::string_view where) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::fail(credentials_error(fmt::format(
        "could not read the web identity token file {} of {}: {}; check the path and that this user may read it",
        path, where, std::strerror(errno))));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string token = buf.str();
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
  body += "&WebIdentityToken=" + core::percent_encode_component(token);
  return body;
}

core::Result<Credentials> parse_web_identity_response(const HttpAnswer& answer, std::string_view role_arn,
                                                      std::string_view where) {
  if (answer.status < 200 || answer.status > 299) {
    auto code = xml_path_text(answer.body, {"ErrorResponse", "Error", "Code"});
    auto message = xml_path_text(answer.body, {"ErrorResponse", "Error", "Message"});
    if (code) {
      auto shown = message ? core::truncate_chars(*message, 400) : std::string("no message");
      return core::fail(credentials_error(fmt::format(
          "STS refused AssumeRoleWithWebIdentity of {} for {} (HTTP {}, {}: {}); check the role ARN, that the "
          "token has not expired, and that the role's trust policy accepts the token's issuer and subject",
          role_arn, where, answer.status, *code, shown)));
    }
    return core::fail(credentials_error(fmt::format(
        "STS answered AssumeRoleWithWebIdentity of {} for {} with HTTP {} and no error the client could read; "
        "try again, and check the STS endpoint and region",
        role_arn, where, answer.status)));
  }
  auto field = [&](std::string_view name) {
    return xml_path_text(answer.body,
                         {"AssumeRoleWithWebIdentityResponse", "AssumeRoleWithWebIdentityResult", "Credentials", name});
  };
  auto key = field("AccessKeyId");
  auto secret = field("SecretAccessKey");
  auto token = field("SessionToken");
  auto expiration = field("Expiration");
  const char* missing = !key || key->empty()         ? "AccessKeyId"
                        : !secret || secret->empty() ? "SecretAccessKey"
                        : !token || token->empty()   ? "SessionToken"
                        : !expiration                ? "Expiration"
                                                     : nullptr;
  if (missing != nullptr) {
    return core::fail(credentials_error(fmt::format(
        "STS answered AssumeRoleWithWebIdentity of {} for {} without AssumeRoleWithWebIdentityResult/"
        "Credentials/{}; the endpoint may not be STS",
        role_arn, where, missing)));
  }
  auto expires = parse_timestamp(*expiration);
  if (!expires) {
    return core::fail(credentials_error(fmt::format(
        "STS answered AssumeRoleWithWebIdentity of {} for {} with an Expiration that is not an ISO 8601 time",
        role_arn, where)));
  }
  Credentials c;
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  c.session_token = std::move(*token);
  c.expires_at = *expires;
  return c;
}

core::Result<Credentials> WebIdentityProvider::provide_credentials() {
  if (region_.empty()) {
    return core::fail(credentials_error(fmt::format(
        "{} assumes a role with a web identity token, which needs a region for the STS call, and none was given",
        where_)));
  }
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
  return parse_web_identity_response(*answer, params_.role_arn, where_);
}

}  // namespace tarnwick::edges::aws
