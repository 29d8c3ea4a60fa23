// Profiles resolved into providers, and the chain of local sources: the environment, then
// the selected profile of the shared files (static keys, credential_process, role
// assumption through STS).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "edges/aws/environment.hpp"
#include "edges/aws/http_caller.hpp"
#include "edges/aws/process_source.hpp"
#include "edges/aws/profiles.hpp"
#include "edges/aws/provider.hpp"
#include "edges/aws/sts.hpp"

namespace tarnwick::edges::aws {

struct ChainSettings;

// A profile kind resolved elsewhere (web identity, SSO): the provider when the profile is
// of that kind, nullptr when it is not.
using ProfileKindResolver =
    std::function<core::Result<ProviderPtr>(const ProfileFiles&, const std::string& profile, const ChainSettings&)>;

// A credential_source other than Environment (Ec2InstanceMetadata, EcsContainer): the
// provider, or nullptr when the name is not one this resolver serves.
using NamedSourceResolver = std::function<core::Result<ProviderPtr>(std::string_view source, const ChainSettings&)>;

struct ChainSettings {
  EnvLookup env = process_environment();
  // The region for STS calls; the caller passes it explicitly (no region lookup here).
  std::string region;
  // Sends STS calls; without one, assuming a role fails with a clear error.
  StsCaller sts;
  // Sends the unsigned calls of the network sources (web identity, SSO portal, container
  // endpoint, instance metadata); without one, those sources fail with a clear error.
  HttpCaller http;
  // The bound of each instance metadata call.
  std::chrono::milliseconds imds_timeout{1'000};
  WallClock clock = system_wall_clock();
  std::chrono::milliseconds process_timeout = ProcessProvider::kDefaultTimeout;
  // How long before their expiry the chain's cached credentials are fetched anew.
  std::chrono::seconds refresh_window = CachingProvider::kDefaultRefreshWindow;
  // Consulted in order, after role assumption and before static keys and credential_process.
  std::vector<ProfileKindResolver> profile_kinds;
  NamedSourceResolver named_source;
};

// The provider for one profile of `files` as the selected profile: role assumption when it
// has role_arn, else (in this order) a profile kind of the settings, the credentials file's
// static keys, credential_process, the config file's static keys. nullptr when the profile
// holds none of these or does not exist (unless AWS_PROFILE named it: then an error).
core::Result<ProviderPtr> resolve_profile(const ProfileFiles& files, const std::string& profile,
                                          const ChainSettings& settings);

// One source of a chain: its provider, or nullptr with a reason appended to `skipped`
// when it is not configured. An error stops the chain: the source is configured but wrong.
using SourceSelector = std::function<core::Result<ProviderPtr>(std::vector<std::string>& skipped)>;

// Asks the first configured source of the list. The sources are selected afresh on every
// call, so wrap the chain in a CachingProvider.
class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<SourceSelector> sources) : sources_(std::move(sources)) {}
  core::Result<Credentials> provide_credentials() override;

 private:
  const std::vector<SourceSelector> sources_;
};

// The environment source and the selected-profile source, for a chain.
SourceSelector environment_selector(EnvLookup env);
SourceSelector profile_selector(ChainSettings settings);

// The environment, then the selected profile, behind one cache.
ProviderPtr make_local_chain(ChainSettings settings);

}  // namespace tarnwick::edges::aws
