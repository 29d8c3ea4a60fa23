// The default credential chain: the environment; the selected profile, resolved as it is
// configured (role assumption, web identity, SSO, static keys, credential_process); web
// identity from the environment; the container endpoint; instance metadata. All behind one
// cache whose concurrent callers share one refresh.
#pragma once

#include <string>

#include "edges/aws/chain.hpp"

namespace tarnwick::edges::aws {

// The profile kinds and named credential sources of the default chain.
ProfileKindResolver web_identity_profile_kind();
ProfileKindResolver sso_profile_kind();
NamedSourceResolver network_named_sources();

// The sources after the selected profile.
SourceSelector web_identity_env_selector(ChainSettings settings);
SourceSelector container_selector(ChainSettings settings);
// Instance metadata is the last resort: when it cannot give credentials, the reason joins
// the others in the chain's error instead of replacing them.
SourceSelector imds_selector(ChainSettings settings);

// The default chain over `settings`; the settings' profile kinds and named source are
// replaced by those above.
ProviderPtr make_default_chain(ChainSettings settings);

// The default chain for the process environment, with `region` for the STS calls and its
// own HTTPS clients. Fetches nothing yet. Fails only when an HTTP client cannot be built.
// When no source holds credentials, provide_credentials fails with a Credentials error
// whose text begins "no credential source is configured (" and lists why each was skipped.
core::Result<ProviderPtr> make_default_credentials_provider(std::string region);

}  // namespace tarnwick::edges::aws
