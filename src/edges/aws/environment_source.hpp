// Credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN.
#pragma once

#include <optional>

#include "edges/aws/environment.hpp"
#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {

// Nothing when AWS_ACCESS_KEY_ID is unset or empty; a Credentials error when the key id is
// there without its secret.
core::Result<std::optional<Credentials>> environment_credentials(const EnvLookup& env);

// Reads the variables on every call; not having them is an error.
class EnvironmentProvider final : public CredentialsProvider {
 public:
  explicit EnvironmentProvider(EnvLookup env) : env_(std::move(env)) {}
  core::Result<Credentials> provide_credentials() override;

 private:
  const EnvLookup env_;
};

}  // namespace tarnwick::edges::aws
