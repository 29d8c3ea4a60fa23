// Credentials from IAM Identity Center (SSO): the access token that `aws sso login` left in
// ~/.aws/sso/cache, traded at the SSO portal (GetRoleCredentials) for role credentials.
// There is no login here; a missing or expired token is an error that says how to log in.
#pragma once

#include <optional>
#include <string>

#include "edges/aws/http_caller.hpp"
#include "edges/aws/profiles.hpp"
#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {

struct SsoParams {
  std::string profile;
  // The profile's sso_session; nothing for a legacy profile that holds sso_start_url itself.
  std::optional<std::string> session_name;
  std::string start_url;
  std::string sso_region;
  std::string account_id;
  std::string role_name;
};

// The SSO settings of a profile: nothing when it has neither sso_session nor sso_start_url;
// a Credentials error when they are incomplete or contradict the sso-session section.
core::Result<std::optional<SsoParams>> sso_params(const ProfileFiles& files, const std::string& profile);

// The cache file's name: the SHA-1 (lower-case hex) of the session name, or of the start
// URL for a legacy profile, then ".json".
std::string sso_cache_file_name(const SsoParams& params);

// "https://portal.sso.REGION.amazonaws.com/federation/credentials?role_name=...&account_id=..."
std::string sso_portal_url(const SsoParams& params);

// The command that writes a fresh token for these settings.
std::string sso_login_command(const SsoParams& params);

class SsoProvider final : public CredentialsProvider {
 public:
  // `cache_dir` is the token cache folder (~/.aws/sso/cache); empty when no home directory
  // is known.
  SsoProvider(SsoParams params, std::string cache_dir, HttpCaller http, WallClock clock = system_wall_clock())
      : params_(std::move(params)), cache_dir_(std::move(cache_dir)), http_(std::move(http)),
        clock_(std::move(clock)) {}

  core::Result<Credentials> provide_credentials() override;

 private:
  const SsoParams params_;
  const std::string cache_dir_;
  const HttpCaller http_;
  const WallClock clock_;
};

}  // namespace tarnwick::edges::aws
