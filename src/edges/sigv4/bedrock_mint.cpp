// The chain mint: credentials resolved afresh for every token, then the local presign.
#include <fmt/format.h>

#include "edges/aws/default_chain.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/sigv4/bedrock_token.hpp"

namespace tarnwick::edges::bedrock {

// A null provider fails at once with a credentials error that names the default chain's sources.
// Credentials are fetched on every call, and clock() is read only after the fetch, so the signing
// time is the moment of presigning. A fetch failure keeps the original error as its source.
boost::asio::awaitable<core::Result<PresignedToken>> mint_bedrock_token_with_provider(aws::ProviderPtr provider,
                                                                                     core::Region region,
                                                                                     core::TimeSpan lifetime,
                                                                                     aws::WallClock clock) {
  if (!provider) {
    co_return core::fail(core::Error::make(
        core::ErrorKind::Credentials,
        "no credentials provider resolved, so no Bedrock token can be minted. The default chain looks at "
        "environment variables, the shared config files, SSO, a credential process, then the EC2 instance "
        "metadata service; none of them answered."));
  }
  auto credentials = co_await fetch_credentials(std::move(provider));
  if (!credentials) {
    auto cause = std::move(credentials.error());
    co_return core::fail(
        core::Error::make(core::ErrorKind::Credentials,
                          fmt::format("the credential chain resolved but could not provide credentials: {}",
                                      cause.message()))
            .with_source(cause));
  }
  co_return presign_bedrock_token(*credentials, region, lifetime, clock());
}

boost::asio::awaitable<core::Result<PresignedToken>> mint_bedrock_token_from_chain(core::Region region,
                                                                                   core::TimeSpan lifetime) {
  // A fresh default provider is built from the region name on each call, so no credentials carry
  // over between tokens. A failure to build one is returned unchanged.
  auto provider = aws::make_default_credentials_provider(std::string(region.name()));
  if (!provider) co_return core::fail(std::move(provider.error()));
  co_return co_await mint_bedrock_token_with_provider(std::move(*provider), std::move(region), lifetime);
}

boost::asio::awaitable<core::Result<core::BearerToken>> mint_bearer_token_from_chain(core::Region region,
                                                                                    core::TimeSpan lifetime) {
  // Mints the presigned token, then bearer_token moves its text and expiry into a
  // core::BearerToken for the same region.
  auto minted = co_await mint_bedrock_token_from_chain(region, lifetime);
  if (!minted) co_return core::fail(std::move(minted.error()));
  co_return bearer_token(std::move(*minted), std::move(region));
}

}  // namespace tarnwick::edges::bedrock
