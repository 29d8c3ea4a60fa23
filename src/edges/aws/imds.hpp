// Credentials of the role attached to an EC2 instance, from the instance metadata service
// (IMDSv2: a session token first, then the role name, then its credentials). Every call is
// bounded by a short time-out so that a machine without the service loses about a second.
#pragma once

#include <chrono>
#include <string>

#include "edges/aws/environment.hpp"
#include "edges/aws/http_caller.hpp"
#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {

// AWS_EC2_METADATA_DISABLED is "true" (any case).
bool imds_disabled(const EnvLookup& env);

// AWS_EC2_METADATA_SERVICE_ENDPOINT without trailing "/", else "http://169.254.169.254".
std::string imds_endpoint(const EnvLookup& env);

class ImdsProvider final : public CredentialsProvider {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{1'000};
  static constexpr const char* kTokenTtlSeconds = "21600";

  ImdsProvider(std::string endpoint, HttpCaller http, std::chrono::milliseconds timeout = kDefaultTimeout)
      : endpoint_(std::move(endpoint)), http_(std::move(http)), timeout_(timeout) {}

  // An unreachable service fails at once (no retry); a dropped connection or a server fault
  // is tried once more, once per call.
  core::Result<Credentials> provide_credentials() override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  const std::string endpoint_;
  const HttpCaller http_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace tarnwick::edges::aws
