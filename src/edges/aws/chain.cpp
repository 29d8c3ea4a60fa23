/*
 * Resolves AWS credentials for a local client through a chain of source selectors. Environment
 * variables come first, then the profile that the shared config and credentials files name. Each
 * selector either fails, returns a provider, or returns a null provider and appends a reason to
 * the skip list; ChainProvider uses the first provider returned and reports all the reasons when
 * every source skips. Profile resolution covers static keys, credential_process, and roles assumed
 * through source_profile chains or credential_source, tracking visited profiles to refuse loops.
 * The finished chain is wrapped in a CachingProvider driven by the settings' clock and refresh
 * window.
 */
#include "edges/aws/chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "edges/aws/environment_source.hpp"

namespace tarnwick::edges::aws {
namespace {

using core::Error;
using core::ErrorKind;

// The pointer refers into values and stays valid only as long as that map does.
const std::string* find(const ProfileValues& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// Either key alone counts, so a profile with only a secret still takes the static-key path, where
// static_keys reports the missing key id.
bool has_static_keys(const ProfileValues& p) {
  return find(p, "aws_access_key_id") != nullptr || find(p, "aws_secret_access_key") != nullptr;
}

// role_arn makes a role profile unless the profile assumes it with a web identity token.
bool is_role_profile(const ProfileValues& p) {
  return find(p, "role_arn") != nullptr && find(p, "web_identity_token_file") == nullptr;
}

// The variable names the environment setting that picks the file, quoted in the empty-key message.
// A session token is copied only when it is present and non-empty.
core::Result<ProviderPtr> static_keys(const ProfileValues& p, const std::string& profile, const std::string& file,
                                      std::string_view variable) {
  const auto* key = find(p, "aws_access_key_id");
  const auto* secret = find(p, "aws_secret_access_key");
  if (key == nullptr || key->empty()) {
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" in {} has an empty aws_access_key_id; fill it in, or point {} at another file", profile,
        file, variable)));
  }
  if (secret == nullptr || secret->empty()) {
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" in {} has aws_access_key_id but no aws_secret_access_key; add the secret key next to it",
        profile, file)));
  }
  Credentials c;
  c.access_key_id = *key;
  c.secret_access_key = *secret;
  if (const auto* token = find(p, "aws_session_token"); token != nullptr && !token->empty()) c.session_token = *token;
  return ProviderPtr(std::make_shared<StaticProvider>(std::move(c)));
}

// Names the credentials file when the profile's section there holds the key, and otherwise the
// config file, whether or not it holds the key.
const std::string& file_of(const ProfileFiles& files, const std::string& profile, const char* key) {
  if (auto it = files.credentials.find(profile); it != files.credentials.end() && it->second.contains(key)) {
    return files.credentials_path;
  }
  return files.config_path;
}

// The profile's own credentials, without role assumption: what a source profile gives.
core::Result<ProviderPtr> profile_credentials(const ProfileFiles& files, const std::string& profile,
                                              const ChainSettings& settings) {
  // Extra kinds from the settings run first: an error stops resolution, a provider wins, and a
  // null provider falls through to the built-in order below.
  for (const auto& kind : settings.profile_kinds) {
    auto p = kind(files, profile, settings);
    if (!p) return p;
    if (*p) return p;
  }
  // Precedence: keys in the credentials file, then a credential_process from either file, then
  // keys in the config file. So a credentials-file key beats a process, and a process beats
  // config-file keys.
  if (auto it = files.credentials.find(profile); it != files.credentials.end() && find(it->second, "aws_access_key_id")) {
    return static_keys(it->second, profile, files.credentials_path, "AWS_SHARED_CREDENTIALS_FILE");
  }
  auto merged = files.merged(profile);
  if (const auto* command = find(merged, "credential_process")) {
    if (command->empty()) {
      return core::fail(credentials_error(fmt::format(
          "profile \"{}\" in {} has an empty credential_process; give the command to run, or remove the line",
          profile, file_of(files, profile, "credential_process"))));
    }
    return ProviderPtr(std::make_shared<ProcessProvider>(*command, profile, file_of(files, profile, "credential_process"),
                                                         settings.process_timeout));
  }
  if (auto it = files.config.find(profile); it != files.config.end() && find(it->second, "aws_access_key_id")) {
    return static_keys(it->second, profile, files.config_path, "AWS_CONFIG_FILE");
  }
  // SSO and web identity profiles fail with guidance rather than being skipped. A profile matching
  // none of these cases returns a null provider.
  if (find(merged, "sso_session") || find(merged, "sso_start_url")) {
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" signs in through SSO, which this client cannot resolve here; give the profile static keys "
        "or a credential_process, or select another profile with AWS_PROFILE",
        profile)));
  }
  if (find(merged, "web_identity_token_file")) {
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" uses a web identity token, which this client cannot resolve here; give the profile static "
        "keys or a credential_process, or select another profile with AWS_PROFILE",
        profile)));
  }
  return ProviderPtr();
}

// For example, visited ["a", "b"] and next "a" give "a" -> "b" -> "a", each name in double quotes.
std::string chain_text(const std::vector<std::string>& visited, const std::string& next) {
  std::string out;
  for (const auto& v : visited) out += fmt::format("\"{}\" -> ", v);
  return out + fmt::format("\"{}\"", next);
}

core::Result<ProviderPtr> assume_role(const ProfileFiles& files, const std::string& profile,
                                      const ChainSettings& settings, std::vector<std::string>& visited);

core::Result<ProviderPtr> role_source(const ProfileFiles& files, const std::string& profile,
                                      const ProfileValues& p, const ChainSettings& settings,
                                      std::vector<std::string>& visited) {
  const auto* source_profile = find(p, "source_profile");
  const auto* credential_source = find(p, "credential_source");
  // Exactly one of the two keys must be present; both or neither fails.
  if (source_profile != nullptr && credential_source != nullptr) {
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" has both source_profile and credential_source; keep the one that holds the credentials "
        "for assuming its role",
        profile)));
  }
  if (source_profile == nullptr && credential_source == nullptr) {
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" has role_arn but neither source_profile nor credential_source; add the one that says "
        "which credentials assume the role",
        profile)));
  }
  if (credential_source != nullptr) {
    if (*credential_source == "Environment") return ProviderPtr(std::make_shared<EnvironmentProvider>(settings.env));
    // The settings hook may supply any other named source. A null result falls through to the
    // built-in names, so the hook can also cover the two unreachable ones.
    if (settings.named_source) {
      auto named = settings.named_source(*credential_source, settings);
      if (!named) return named;
      if (*named) return named;
    }
    if (*credential_source == "Ec2InstanceMetadata" || *credential_source == "EcsContainer") {
      return core::fail(credentials_error(fmt::format(
          "profile \"{}\" takes its source credentials from {}, which this client cannot reach here; use "
          "source_profile or credential_source = Environment",
          profile, *credential_source)));
    }
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" has credential_source = {}, which is not one of Environment, Ec2InstanceMetadata or "
        "EcsContainer; correct it",
        profile, core::quoted(*credential_source))));
  }

  const std::string& src = *source_profile;
  if (!files.has_profile(src)) {
    return core::fail(credentials_error(fmt::format(
        "the source_profile \"{}\" of profile \"{}\" is in neither {} nor {}; add it or correct the name", src,
        profile, files.config_path, files.credentials_path)));
  }
  auto src_values = files.merged(src);
  // The visited check runs before src is pushed, so a name already on the path is caught on its
  // second visit.
  if (std::find(visited.begin(), visited.end(), src) != visited.end()) {
    // A profile may name itself to take static keys it holds next to its role.
    if (src != profile || !has_static_keys(src_values)) {
      return core::fail(credentials_error(fmt::format(
          "the source_profile chain loops: {}; make one profile of the chain hold credentials of its own",
          chain_text(visited, src))));
    }
  }
  visited.push_back(src);
  // A source with static keys, or without a role of its own, gives its credentials directly; a
  // null result there is an error. A source that is itself a role profile recurses into
  // assume_role, lengthening visited.
  if (has_static_keys(src_values) || !is_role_profile(src_values)) {
    auto provider = profile_credentials(files, src, settings);
    if (!provider) return provider;
    if (!*provider) {
      return core::fail(credentials_error(fmt::format(
          "the source_profile \"{}\" of profile \"{}\" holds no credentials; give it static keys, a "
          "credential_process or a role of its own",
          src, profile)));
    }
    return provider;
  }
  return assume_role(files, src, settings, visited);
}

core::Result<ProviderPtr> assume_role(const ProfileFiles& files, const std::string& profile,
                                      const ChainSettings& settings, std::vector<std::string>& visited) {
  // role_source has already pushed a source profile before recursing, so the check stops it being
  // recorded twice.
  if (visited.empty() || visited.back() != profile) visited.push_back(profile);
  auto p = files.merged(profile);
  // The source is resolved before the role's own keys are checked, so source and loop errors are
  // reported first.
  auto source = role_source(files, profile, p, settings, visited);
  if (!source) return source;

  AssumeRoleParams params;
  // Both callers reach this point only for profiles that is_role_profile accepts, so role_arn
  // exists; only its emptiness needs checking.
  params.role_arn = *find(p, "role_arn");
  if (params.role_arn.empty()) {
    return core::fail(credentials_error(fmt::format("profile \"{}\" has an empty role_arn; give the ARN of the role to assume", profile)));
  }
  if (const auto* name = find(p, "role_session_name"); name != nullptr && !name->empty()) {
    params.role_session_name = *name;
  } else {
    // Without a configured name, the session is named after the clock's whole seconds since the
    // epoch.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(settings.clock().time_since_epoch()).count();
    params.role_session_name = fmt::format("tarnwick-session-{}", secs);
  }
  if (const auto* id = find(p, "external_id")) params.external_id = *id;
  if (const auto* d = find(p, "duration_seconds")) {
    std::uint32_t v = 0;
    // from_chars takes no sign or spaces, and the end check rejects trailing text. So "3600"
    // passes, while "3600s", " 3600" and "600" fail.
    auto [end, ec] = std::from_chars(d->data(), d->data() + d->size(), v);
    if (ec != std::errc() || end != d->data() + d->size() || v < 900 || v > 43200) {
      return core::fail(credentials_error(fmt::format(
          "profile \"{}\" has duration_seconds = {}, which is not a whole number of seconds from 900 to 43200; "
          "correct it or remove it for the default of one hour",
          profile, core::quoted(*d))));
    }
    params.duration_seconds = v;
  }
  if (settings.region.empty()) {
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" assumes a role, which needs a region for the STS call, and none was given", profile)));
  }
  StsCaller caller = settings.sts;
  if (!caller) {
    // With no STS client configured the provider is still built; the failure surfaces only when
    // credentials are requested.
    caller = [](const StsRequest&) -> core::Result<StsResponse> {
      return core::fail(credentials_error("no STS client is configured for assuming roles"));
    };
  }
  return ProviderPtr(std::make_shared<AssumeRoleProvider>(std::move(*source), std::move(params), settings.region,
                                                          std::move(caller), profile));
}

}  // namespace

core::Result<ProviderPtr> resolve_profile(const ProfileFiles& files, const std::string& profile,
                                          const ChainSettings& settings) {
  if (!files.has_profile(profile)) {
    // A missing profile is an error only when AWS_PROFILE named it explicitly. Otherwise it is a
    // null provider, so the profile selector records a skip reason. Empty paths are shown as
    // generic file names.
    if (profile_named_explicitly(settings.env)) {
      return core::fail(credentials_error(fmt::format(
          "the profile \"{}\" named by AWS_PROFILE is in neither {} nor {}; add it, or correct AWS_PROFILE", profile,
          files.config_path.empty() ? "the config file" : files.config_path,
          files.credentials_path.empty() ? "the credentials file" : files.credentials_path)));
    }
    return ProviderPtr();
  }
  if (is_role_profile(files.merged(profile))) {
    std::vector<std::string> visited;
    return assume_role(files, profile, settings, visited);
  }
  return profile_credentials(files, profile, settings);
}

// Sources are tried in order, and the first non-null provider decides. Its failure is returned as
// it is, without trying later sources. With no sources at all the message ends in empty
// parentheses.
core::Result<Credentials> ChainProvider::provide_credentials() {
  std::vector<std::string> skipped;
  for (const auto& select : sources_) {
    auto provider = select(skipped);
    if (!provider) return core::fail(provider.error());
    if (*provider) return (*provider)->provide_credentials();
  }
  std::string reasons;
  for (const auto& s : skipped) {
    if (!reasons.empty()) reasons += "; ";
    reasons += s;
  }
  return core::fail(credentials_error(fmt::format("no credential source is configured ({})", reasons)));
}

SourceSelector environment_selector(EnvLookup env) {
  return [env = std::move(env)](std::vector<std::string>& skipped) -> core::Result<ProviderPtr> {
    auto got = environment_credentials(env);
    // An error reading the environment stops the chain; an absent key id is only a skip.
    if (!got) return core::fail(got.error());
    if (!*got) {
      skipped.emplace_back("AWS_ACCESS_KEY_ID is not set");
      return ProviderPtr();
    }
    return ProviderPtr(std::make_shared<StaticProvider>(std::move(**got)));
  };
}

SourceSelector profile_selector(ChainSettings settings) {
  return [settings = std::move(settings)](std::vector<std::string>& skipped) -> core::Result<ProviderPtr> {
    // Files and the profile name are read afresh on each selection, not when the selector is
    // built.
    auto files = load_profile_files(settings.env);
    if (!files) return core::fail(files.error());
    auto name = selected_profile(settings.env);
    auto provider = resolve_profile(*files, name, settings);
    if (!provider) return provider;
    if (!*provider) {
      // An empty path means no home directory was found, and the reason says so instead of showing
      // a blank.
      auto shown = [](const std::string& path, std::string_view what) {
        return path.empty() ? fmt::format("no {} file (no home directory)", what) : path;
      };
      skipped.push_back(fmt::format(
          "profile \"{}\" holds no credentials in {} or {}; set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
          "give the profile keys, a credential_process or a role",
          name, shown(files->config_path, "config"), shown(files->credentials_path, "credentials")));
    }
    return provider;
  };
}

ProviderPtr make_local_chain(ChainSettings settings) {
  // Clock and window are copied out first because settings is moved into the profile selector
  // below.
  auto clock = settings.clock;
  auto window = settings.refresh_window;
  std::vector<SourceSelector> sources;
  // The environment selector is added before the profile selector, so environment keys take
  // precedence over any profile.
  sources.push_back(environment_selector(settings.env));
  sources.push_back(profile_selector(std::move(settings)));
  return std::make_shared<CachingProvider>(std::make_shared<ChainProvider>(std::move(sources)), std::move(clock),
                                           window);
}

}  // namespace tarnwick::edges::aws
