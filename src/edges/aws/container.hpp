// Credentials from the container credentials endpoint (ECS task roles, EKS Pod Identity):
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (on 169.254.170.2) or AWS_CONTAINER_CREDENTIALS_FULL_URI,
// with AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN as the
// Authorization header.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "edges/aws/environment.hpp"
#include "edges/aws/http_caller.hpp"
#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {

// The endpoint the environment names: the relative URI on http://169.254.170.2 first, else
// the full URI. Nothing when neither is set; a Credentials error when the full URI is not
// a URL, or is plain http to a host other than a loopback address, localhost,
// 169.254.170.2, 169.254.170.23 or fd00:ec2::23 (credentials must not cross a network in
// the clear).
core::Result<std::optional<std::string>> container_endpoint(const EnvLookup& env);

// True when plain http may carry credentials from `host` (no brackets).
bool container_host_allowed(std::string_view host);

class ContainerProvider final : public CredentialsProvider {
 public:
  static constexpr std::chrono::milliseconds kTimeout{5'000};

  // The token variables are read on every call (the token file is rotated).
  ContainerProvider(std::string url, EnvLookup env, HttpCaller http)
      : url_(std::move(url)), env_(std::move(env)), http_(std::move(http)) {}

  core::Result<Credentials> provide_credentials() override;

 private:
  core::Result<Credentials> fetch_once(const HttpCall& call, bool& worth_retrying);

  const std::string url_;
  const EnvLookup env_;
  const HttpCaller http_;
};

}  // namespace tarnwick::edges::aws
