// Credentials for a role assumed with a web identity token (an OIDC token that a platform
// such as EKS writes to a file), through STS AssumeRoleWithWebIdentity. The call is not
// signed: the token is the proof.
#pragma once

#include <span>
#include <string>

#include "edges/aws/environment.hpp"
#include "edges/aws/http_caller.hpp"
#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {

struct WebIdentityParams {
  std::string token_file;
  std::string role_arn;
  std::string role_session_name;
};

// The form body; values percent-encoded.
std::string web_identity_body(const WebIdentityParams& params, std::string_view token);

// Reads STS's answer: the session credentials with their expiry, or a Credentials error
// naming the role, STS's error code and message (never the token: `secrets`, the token, are
// masked in what STS sent). `where` names the configuration in messages.
core::Result<Credentials> parse_web_identity_response(const HttpAnswer& answer, std::string_view role_arn,
                                                      std::string_view where,
                                                      std::span<const std::string> secrets);

// Reads the token file afresh on every call (platforms rotate it) and asks STS in `region`.
// Wrap it in a CachingProvider to keep the session credentials until they near expiry.
class WebIdentityProvider final : public CredentialsProvider {
 public:
  WebIdentityProvider(WebIdentityParams params, std::string region, HttpCaller http, std::string where)
      : params_(std::move(params)), region_(std::move(region)), http_(std::move(http)), where_(std::move(where)) {}

  core::Result<Credentials> provide_credentials() override;

 private:
  const WebIdentityParams params_;
  const std::string region_;
  const HttpCaller http_;
  const std::string where_;
};

}  // namespace tarnwick::edges::aws
