/*
 * Assembles the default credential chain. Two profile kinds (web identity and SSO) and the network
 * named sources (container and instance metadata) are installed into ChainSettings. Three
 * selectors follow the environment and profile selectors: web identity from the environment, the
 * container endpoint and instance metadata. make_default_chain puts all five in that order and
 * wraps them in one CachingProvider. make_default_credentials_provider builds the STS and HTTP
 * callers first.
 */
#include "edges/aws/default_chain.hpp"

#include <fmt/format.h>

#include "edges/aws/container.hpp"
#include "edges/aws/imds.hpp"
#include "edges/aws/sso.hpp"
#include "edges/aws/sts_https.hpp"
#include "edges/aws/web_identity.hpp"

namespace tarnwick::edges::aws {
namespace {

// The session name comes from the clock's whole seconds since the epoch, so a clock reading of 42
// s gives "tarnwick-session-42".
std::string session_name(const ChainSettings& settings) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(settings.clock().time_since_epoch()).count();
  return fmt::format("tarnwick-session-{}", secs);
}

std::string sso_cache_dir(const EnvLookup& env) {
  // Without a home directory, an empty cache directory is passed to SsoProvider.
  if (!home_directory(env)) return {};
  return expand_home(env, "~/.aws/sso/cache");
}

}  // namespace

ProfileKindResolver web_identity_profile_kind() {
  return [](const ProfileFiles& files, const std::string& profile,
            const ChainSettings& settings) -> core::Result<ProviderPtr> {
    auto p = files.merged(profile);
    auto file = p.find("web_identity_token_file");
    // Without web_identity_token_file this is not a web identity profile. Returning nullptr lets
    // the next profile kind try.
    if (file == p.end()) return ProviderPtr();
    auto role = p.find("role_arn");
    // A token file key that is present but empty, or a missing or empty role_arn, is an error
    // rather than a skip. The hint asks for the path first when the path is empty.
    if (file->second.empty() || role == p.end() || role->second.empty()) {
      return core::fail(credentials_error(fmt::format(
          "profile \"{}\" needs both web_identity_token_file and role_arn to assume a role with a web identity "
          "token; {}",
          profile, file->second.empty() ? "give the token file's path" : "add the role_arn")));
    }
    WebIdentityParams params;
    params.token_file = expand_home(settings.env, file->second);
    params.role_arn = role->second;
    auto name = p.find("role_session_name");
    // An empty role_session_name is treated like an absent one.
    params.role_session_name = name != p.end() && !name->second.empty() ? name->second : session_name(settings);
    return ProviderPtr(std::make_shared<WebIdentityProvider>(std::move(params), settings.region, settings.http,
                                                             fmt::format("profile \"{}\"", profile)));
  };
}

ProfileKindResolver sso_profile_kind() {
  return [](const ProfileFiles& files, const std::string& profile,
            const ChainSettings& settings) -> core::Result<ProviderPtr> {
    auto params = sso_params(files, profile);
    if (!params) return core::fail(params.error());
    // sso_params has three outcomes: an error, which is passed on; an empty value, meaning the
    // profile is not SSO, which gives nullptr; or the parameters.
    if (!*params) return ProviderPtr();
    return ProviderPtr(std::make_shared<SsoProvider>(std::move(**params), sso_cache_dir(settings.env),
                                                     settings.http, settings.clock));
  };
}

NamedSourceResolver network_named_sources() {
  return [](std::string_view source, const ChainSettings& settings) -> core::Result<ProviderPtr> {
    // The names are matched exactly; any other name falls through to the nullptr at the end.
    if (source == "EcsContainer") {
      auto url = container_endpoint(settings.env);
      if (!url) return core::fail(url.error());
      // The profile names this source explicitly, so an unset endpoint is an error here, while
      // container_selector treats the same case as a skip.
      if (!*url) {
        return core::fail(credentials_error(
            "credential_source = EcsContainer, but neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
            "AWS_CONTAINER_CREDENTIALS_FULL_URI is set; run inside the container, or choose another "
            "credential_source"));
      }
      return ProviderPtr(std::make_shared<ContainerProvider>(std::move(**url), settings.env, settings.http));
    }
    if (source == "Ec2InstanceMetadata") {
      // For the same reason, a disabled instance metadata service is an error here rather than a
      // skip.
      if (imds_disabled(settings.env)) {
        return core::fail(credentials_error(
            "credential_source = Ec2InstanceMetadata, but AWS_EC2_METADATA_DISABLED switches the instance "
            "metadata service off; unset it, or choose another credential_source"));
      }
      return ProviderPtr(
          std::make_shared<ImdsProvider>(imds_endpoint(settings.env), settings.http, settings.imds_timeout));
    }
    return ProviderPtr();
  };
}

SourceSelector web_identity_env_selector(ChainSettings settings) {
  // Each selector holds its own copy of the settings and reads the environment afresh on every
  // chain call.
  return [settings = std::move(settings)](std::vector<std::string>& skipped) -> core::Result<ProviderPtr> {
    auto file = non_empty(settings.env, "AWS_WEB_IDENTITY_TOKEN_FILE");
    if (!file) {
      skipped.emplace_back("AWS_WEB_IDENTITY_TOKEN_FILE is not set");
      return ProviderPtr();
    }
    auto role = non_empty(settings.env, "AWS_ROLE_ARN");
    // Half of the configuration is an error, which stops the chain instead of falling through to
    // later sources.
    if (!role) {
      return core::fail(credentials_error(
          "AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not; set the ARN of the role to assume with the "
          "token, or unset AWS_WEB_IDENTITY_TOKEN_FILE"));
    }
    WebIdentityParams params;
    params.token_file = expand_home(settings.env, *file);
    params.role_arn = *role;
    params.role_session_name = non_empty(settings.env, "AWS_ROLE_SESSION_NAME").value_or(session_name(settings));
    return ProviderPtr(std::make_shared<WebIdentityProvider>(std::move(params), settings.region, settings.http,
                                                             "AWS_WEB_IDENTITY_TOKEN_FILE"));
  };
}

SourceSelector container_selector(ChainSettings settings) {
  return [settings = std::move(settings)](std::vector<std::string>& skipped) -> core::Result<ProviderPtr> {
    // A malformed full URI stops the chain. Only the case where neither variable is set is a skip.
    auto url = container_endpoint(settings.env);
    if (!url) return core::fail(url.error());
    if (!*url) {
      skipped.emplace_back("neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
      return ProviderPtr();
    }
    return ProviderPtr(std::make_shared<ContainerProvider>(std::move(**url), settings.env, settings.http));
  };
}

SourceSelector imds_selector(ChainSettings settings) {
  return [settings = std::move(settings)](std::vector<std::string>& skipped) -> core::Result<ProviderPtr> {
    if (imds_disabled(settings.env)) {
      skipped.emplace_back("the instance metadata service is switched off by AWS_EC2_METADATA_DISABLED");
      return ProviderPtr();
    }
    // Unlike the other selectors, this one fetches during selection. A failure becomes a skip
    // reason, so it joins the other reasons in the chain's error, and a success is handed on as
    // fixed credentials in a StaticProvider.
    ImdsProvider imds(imds_endpoint(settings.env), settings.http, settings.imds_timeout);
    auto got = imds.provide_credentials();
    if (!got) {
      skipped.push_back(got.error().message());
      return ProviderPtr();
    }
    return ProviderPtr(std::make_shared<StaticProvider>(std::move(*got)));
  };
}

ProviderPtr make_default_chain(ChainSettings settings) {
  // Any profile kinds or named source the caller set are overwritten.
  settings.profile_kinds = {web_identity_profile_kind(), sso_profile_kind()};
  settings.named_source = network_named_sources();
  // The clock and window are copied out before settings is moved into the last selector.
  auto clock = settings.clock;
  auto window = settings.refresh_window;
  std::vector<SourceSelector> sources;
  sources.push_back(environment_selector(settings.env));
  sources.push_back(profile_selector(settings));
  sources.push_back(web_identity_env_selector(settings));
  sources.push_back(container_selector(settings));
  // Settings is moved only here, after every other selector has taken its copy, so this must stay
  // the last use.
  sources.push_back(imds_selector(std::move(settings)));
  return std::make_shared<CachingProvider>(std::make_shared<ChainProvider>(std::move(sources)), std::move(clock),
                                           window);
}

core::Result<ProviderPtr> make_default_credentials_provider(std::string region) {
  ChainSettings settings;
  settings.region = std::move(region);
  // Either caller failing to build returns its error before any chain exists.
  auto sts = make_https_sts_caller();
  if (!sts) return core::fail(sts.error());
  settings.sts = std::move(*sts);
  auto http = make_http_caller();
  if (!http) return core::fail(http.error());
  settings.http = std::move(*http);
  return make_default_chain(std::move(settings));
}

}  // namespace tarnwick::edges::aws
