/*
 * Fetches the credentials of an EC2 instance's role through an HttpCaller, following IMDSv2: a PUT
 * for a session token, a GET listing the role, then a GET of that role's credentials, each sending
 * the token. All three go through one local step function that sets the time-out and shares a
 * single retry across the whole fetch. Service text that may echo the token is redacted before it
 * reaches a message. The two free helpers read the environment variables that switch the service
 * off or move it.
 */
#include "edges/aws/imds.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"
#include "edges/aws/credentials_document.hpp"

namespace tarnwick::edges::aws {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool imds_disabled(const EnvLookup& env) {
  auto v = env("AWS_EC2_METADATA_DISABLED");
  // Whitespace (including newlines) is trimmed and case ignored, so " TRUE\n" disables the
  // service; any other value, such as "1" or "yes", leaves it enabled.
  return v && core::ascii_lower(trim(*v)) == "true";
}

std::string imds_endpoint(const EnvLookup& env) {
  std::string ep = non_empty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
  while (ep.ends_with('/')) ep.pop_back();
  return ep;
}

core::Result<Credentials> ImdsProvider::provide_credentials() {
  if (!http_) return core::fail(credentials_error("no HTTP client is configured for the instance metadata service"));
  auto service = fmt::format("the instance metadata service at {}", endpoint_);
  // Shared by all three steps: a retry spent on the token request leaves none for the role or
  // credentials requests.
  bool retried = false;
  // One step of the exchange, with the one retry the whole fetch may spend.
  auto step = [&](HttpCall call, std::string_view what) -> core::Result<HttpAnswer> {
    call.timeout = timeout_;
    for (;;) {
      auto answer = http_(call);
      if (!answer) {
        // A connect failure or time-out is not retried, so a machine without the service loses one
        // time-out rather than two.
        if (unreachable(answer.error())) {
          return core::fail(credentials_error(fmt::format(
              "{} did not answer ({}); off EC2, set AWS_EC2_METADATA_DISABLED=true to skip it", service,
              answer.error().message())).with_source(answer.error()));
        }
        if (!retried) {
          retried = true;
          continue;
        }
        return core::fail(credentials_error(fmt::format("{} failed while {}: {}", service, what,
                                                        answer.error().message()))
                              .with_source(answer.error()));
      }
      // A 5xx answer is retried only while the retry is unspent; a second 5xx, like any 4xx, is
      // returned and reported by its status below.
      if (answer->status >= 500 && !retried) {
        retried = true;
        continue;
      }
      return answer;
    }
  };

  HttpCall token_call;
  token_call.method = "PUT";
  token_call.url = endpoint_ + "/latest/api/token";
  token_call.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", kTokenTtlSeconds}};
  auto token = step(token_call, "issuing a session token");
  if (!token) return core::fail(token.error());
  // A 200 whose body is only whitespace counts as an empty token.
  if (token->status != 200 || trim(token->body).empty()) {
    return core::fail(credentials_error(fmt::format(
        "{} answered HTTP {} {}to the session token request (IMDSv2); check that the instance allows IMDSv2 and, "
        "in a container, that the metadata hop limit reaches it",
        service, token->status, token->status == 200 ? "with an empty token " : "")));
  }
  std::string session = trim(token->body);

  HttpCall role_call;
  role_call.url = endpoint_ + "/latest/meta-data/iam/security-credentials/";
  role_call.headers = {{"x-aws-ec2-metadata-token", session}};
  auto roles = step(role_call, "listing the instance's role");
  if (!roles) return core::fail(roles.error());
  // Checked before the body is read, since a 404 carries no role name.
  if (roles->status == 404) {
    return core::fail(credentials_error(fmt::format(
        "{} reports no IAM role attached to this instance; attach an instance profile, or configure another "
        "credential source",
        service)));
  }
  // Only the first line of the listing is used; with no newline, find gives npos and substr takes
  // the whole body.
  std::string role = trim(roles->body.substr(0, roles->body.find('\n')));
  if (roles->status != 200 || role.empty()) {
    return core::fail(credentials_error(fmt::format("{} answered HTTP {} {}when asked for the instance's role",
                                                    service, roles->status,
                                                    roles->status == 200 ? "with no role name " : "")));
  }

  HttpCall creds_call;
  // The listing URL already ends in "/", so this gives ".../security-credentials/<role>"; encoding
  // keeps any reserved character in the role name inside that one path segment.
  creds_call.url = role_call.url + core::percent_encode_component(role);
  creds_call.headers = role_call.headers;
  auto creds = step(creds_call, "fetching the role's credentials");
  if (!creds) return core::fail(creds.error());
  // The role name and the error text come from the service, which may quote the session token.
  const std::vector<std::string> secrets{session};
  auto where = fmt::format("{} (role {})", service, core::quoted(core::redact_secrets(role, secrets)));
  if (creds->status != 200) {
    return core::fail(credentials_error(fmt::format("{} answered HTTP {} for the role's credentials ({})", where,
                                                    creds->status, json_error_text(creds->body, secrets))));
  }
  return parse_credentials_document(creds->body, where, secrets);
}

}  // namespace tarnwick::edges::aws
