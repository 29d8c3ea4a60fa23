// Bedrock bearer tokens, minted locally: a SigV4 query presign of the CallWithBearerToken
// action, written in the vendor's bearer-token text form. No service is called.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bearer_token.hpp"
#include "core/error.hpp"
#include "core/region.hpp"
#include "core/time_span.hpp"
#include "edges/aws/credentials.hpp"
#include "edges/aws/provider.hpp"

namespace tarnwick::edges::bedrock {

// The longest lifetime the token generator allows.
inline constexpr std::uint64_t kMaxTokenLifetimeSeconds = 43200;

struct PresignedToken {
  std::string text;  // secret: never in a message, a repr or a log line
  // The earlier of the mint time plus the lifetime and the credentials' own expiry.
  std::chrono::system_clock::time_point expires_at;
};

// The token paired with the region it was minted for.
core::BearerToken bearer_token(PresignedToken token, core::Region region);

// Presigns with `credentials` for `region` at `now`. Refuses a lifetime outside 1 to 43200
// seconds, then credentials already expired at `now`, before any signing work.
core::Result<PresignedToken> presign_bedrock_token(const aws::Credentials& credentials, const core::Region& region,
                                                   core::TimeSpan lifetime, std::chrono::system_clock::time_point now);

// Credentials a caller holds already, with their expiry in Unix seconds (the STS Expiration).
struct ExplicitCredentials {
  std::string access_key_id;
  std::string secret_access_key;  // secret
  std::optional<std::string> session_token;  // secret
  double expires_at_seconds = 0;
  std::optional<double> ttl_seconds;  // absent: the longest lifetime
};

// The expiry converted (refused when not a duration, or beyond what the clock holds), then
// the lifetime, then empty keys refused; then the presign at `now`. Nothing is read from the
// environment.
core::Result<PresignedToken> presign_with_explicit_credentials(const ExplicitCredentials& given,
                                                               const core::Region& region,
                                                               std::chrono::system_clock::time_point now);

// Asks `provider` for credentials on the blocking pool (a null provider is the no-provider
// refusal) and presigns with `clock`'s now.
boost::asio::awaitable<core::Result<PresignedToken>> mint_bedrock_token_with_provider(
    aws::ProviderPtr provider, core::Region region, core::TimeSpan lifetime,
    aws::WallClock clock = aws::system_wall_clock());

// The same through the default credential chain of `region`, resolved afresh for every token.
// (The runtime's tasks need results it can default-construct, so the region is paired with
// the token by `bearer_token` once the task is done.)
boost::asio::awaitable<core::Result<PresignedToken>> mint_bedrock_token_from_chain(core::Region region,
                                                                                   core::TimeSpan lifetime);
// The same, paired with its region: the mint an agent VM's access install takes.
boost::asio::awaitable<core::Result<core::BearerToken>> mint_bearer_token_from_chain(core::Region region,
                                                                                    core::TimeSpan lifetime);

}  // namespace tarnwick::edges::bedrock
