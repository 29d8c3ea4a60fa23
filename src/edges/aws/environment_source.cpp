/*
 * Reads static keys from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and the optional
 * AWS_SESSION_TOKEN. environment_credentials has three outcomes: no key gives an empty optional
 * that a chain can skip, a key without a secret is an error, and otherwise the credentials are
 * returned. EnvironmentProvider turns the empty outcome into an error for direct use.
 */
#include "edges/aws/environment_source.hpp"

namespace tarnwick::edges::aws {

core::Result<std::optional<Credentials>> environment_credentials(const EnvLookup& env) {
  auto key = non_empty(env, "AWS_ACCESS_KEY_ID");
  // An AWS_ACCESS_KEY_ID that is set but empty counts as unset.
  if (!key) return std::optional<Credentials>();
  auto secret = non_empty(env, "AWS_SECRET_ACCESS_KEY");
  if (!secret) {
    return core::fail(core::Error::make(
        core::ErrorKind::Credentials,
        "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not; set both, or unset AWS_ACCESS_KEY_ID so "
        "that the shared config files are used"));
  }
  Credentials c;
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  // expires_at is left empty for environment keys.
  c.session_token = non_empty(env, "AWS_SESSION_TOKEN");
  return std::optional<Credentials>(std::move(c));
}

core::Result<Credentials> EnvironmentProvider::provide_credentials() {
  auto got = environment_credentials(env_);
  if (!got) return core::fail(got.error());
  // Used on its own, the provider has no later source to fall back to, so an absent key is an
  // error here.
  if (!*got) {
    return core::fail(core::Error::make(
        core::ErrorKind::Credentials,
        "the environment holds no credentials: AWS_ACCESS_KEY_ID is not set; set AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN for temporary credentials)"));
  }
  return std::move(**got);
}

}  // namespace tarnwick::edges::aws
