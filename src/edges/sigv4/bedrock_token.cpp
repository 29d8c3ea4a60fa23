/*
 * Builds Bedrock API bearer tokens locally by SigV4-presigning a POST to the service's global
 * endpoint and encoding the resulting URL. presign_bedrock_token validates the lifetime and caps
 * the expiry at the credentials' own expiry. It then presigns with only the host header, strips
 * the scheme, appends the version parameter and base64-encodes the result behind the key prefix.
 * presign_with_explicit_credentials validates caller-supplied keys, expiry and TTL before
 * delegating to it, and bearer_token converts the result for the core layer.
 */
#include "edges/sigv4/bedrock_token.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/agents/options.hpp"
#include "core/text.hpp"
#include "domain/duration.hpp"
#include "edges/sigv4/signer.hpp"

namespace tarnwick::edges::bedrock {
namespace {

// The service's global endpoint: the region enters only through the signing scope.
constexpr std::string_view kHost = "bedrock.amazonaws.com";
// The URL's host must equal kHost, since host is the only signed header.
constexpr std::string_view kUrl = "https://bedrock.amazonaws.com/?Action=CallWithBearerToken";
constexpr std::string_view kScheme = "https://";
// The vendor's prefix of Bedrock API keys.
constexpr std::string_view kTokenPrefix = "bedrock-api-key-";

core::Error unexpected(std::string message, const core::Error& cause) {
  return core::Error::make(core::ErrorKind::Unexpected, std::move(message)).with_source(cause);
}

}  // namespace

core::BearerToken bearer_token(PresignedToken token, core::Region region) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Counts the expiry in 100-nanosecond ticks since the clock's epoch: an expiry one second after
  // the epoch gives 10,000,000.
  const auto ticks = std::chrono::duration_cast<Ticks>(token.expires_at.time_since_epoch()).count();
  return core::BearerToken(std::move(token.text), std::move(region), ticks);
}

core::Result<PresignedToken> presign_bedrock_token(const aws::Credentials& credentials, const core::Region& region,
                                                   core::TimeSpan lifetime, std::chrono::system_clock::time_point now) {
  // Both ends are inclusive: 1 second and kMaxTokenLifetimeSeconds itself are accepted.
  if (lifetime < core::TimeSpan{1, 0} || lifetime > core::TimeSpan{kMaxTokenLifetimeSeconds, 0}) {
    return core::fail(core::Error::invalid_arg(fmt::format(
        "a Bedrock bearer token lives between 1 and {} seconds ({} hours); {} seconds was asked for. The ceiling is "
        "the token generator's `TOKEN_DURATION`, and the service additionally caps validity at the signing "
        "credentials' own expiry.",
        kMaxTokenLifetimeSeconds, kMaxTokenLifetimeSeconds / 3600, lifetime.seconds)));
  }
  auto expires_at = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime.to_chrono());
  // The token never outlives its credentials: a 3600 s lifetime with credentials expiring 600 s
  // from now gives now + 600 s. Credentials that have already expired leave expires_at not after
  // now, and they fail below.
  if (credentials.expires_at && *credentials.expires_at < expires_at) expires_at = *credentials.expires_at;
  if (expires_at <= now) {
    return core::fail(core::Error::invalid_arg("AWS signing credentials have expired; obtain a fresh session"));
  }

  const std::vector<sigv4::Header> headers = {{"host", std::string(kHost)}};
  sigv4::SigningParams params;
  params.credentials = &credentials;
  params.region = std::string(region.name());
  params.service = "bedrock";
  params.time = now;
  // The presign settings take the full requested lifetime, while expires_at may be shorter after
  // the cap above.
  params.settings = sigv4::presign_settings(std::chrono::seconds(lifetime.seconds));
  const sigv4::SignableRequest request{"POST", kUrl, &headers, ""};
  auto url = sigv4::presign_url(request, params);
  if (!url) return core::fail(unexpected(fmt::format("SigV4 presigning failed: {}", url.error().message()), url.error()));
  // The scheme is later removed by length alone, so its presence is confirmed first.
  if (!url->starts_with(kScheme)) {
    // The query holds the signature and any session token: only the part before it is named.
    std::string_view shown(*url);
    shown = shown.substr(0, shown.find('?'));
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        fmt::format("the presigned URL did not start with https://: {}", shown)));
  }
  // Version=1 is appended after signing to the scheme-less URL, e.g.
  // "bedrock.amazonaws.com/?Action=CallWithBearerToken&X-Amz-...&Version=1", and that text is
  // base64-encoded behind kTokenPrefix.
  std::string bare = url->substr(kScheme.size());
  bare += "&Version=1";
  std::string text(kTokenPrefix);
  text += core::base64_encode(bare);
  return PresignedToken{std::move(text), expires_at};
}

core::Result<PresignedToken> presign_with_explicit_credentials(const ExplicitCredentials& given,
                                                               const core::Region& region,
                                                               std::chrono::system_clock::time_point now) {
  auto expiry = domain::duration_from_seconds(given.expires_at_seconds);
  if (!expiry) return core::fail(std::move(expiry.error()));
  using Rep = std::chrono::system_clock::duration::rep;
  // This is the largest whole-second expiry, less one, that converts to the system clock's
  // duration at nanosecond resolution without overflow; with a 64-bit rep it is 9,223,372,035.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1'000'000'000) - 1;
  if (expiry->seconds > kMaxSeconds) return core::fail(core::Error::invalid_arg("credential expiry is out of range"));
  auto lifetime = app::agents::bedrock_ttl_option(given.ttl_seconds);
  if (!lifetime) return core::fail(std::move(lifetime.error()));
  // Checked after expiry and TTL, so those faults are reported first; the session token is not
  // checked here.
  if (given.access_key_id.empty() || given.secret_access_key.empty()) {
    return core::fail(core::Error::invalid_arg("explicit AWS signing credentials must not be empty"));
  }
  // The given expiry becomes the credentials' expiry, so presign_bedrock_token caps the token at
  // it and fails when it is not after now.
  aws::Credentials credentials{given.access_key_id, given.secret_access_key, given.session_token,
                               std::chrono::system_clock::time_point(
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(expiry->to_chrono()))};
  return presign_bedrock_token(credentials, region, *lifetime, now);
}

}  // namespace tarnwick::edges::bedrock
