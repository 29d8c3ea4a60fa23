// STS AssumeRole: the request, the answer, and a provider that assumes a role with the
// credentials of another provider. Sending the request (HTTPS and SigV4) is left to an
// `StsCaller`, so this file needs neither.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {

// One STS query call, ready to be signed and sent.
struct StsRequest {
  std::string operation;     // "AssumeRole"
  std::string region;        // the signing region
  std::string url;           // the regional endpoint with the path "/"
  std::string content_type;  // the form content type
  std::string body;          // the form body
  Credentials credentials;   // sign with these, service name "sts"
};

struct StsResponse {
  std::uint16_t status = 0;
  std::string body;
};

// POSTs the request signed with SigV4 and returns the answer whatever its status; an error
// only when no answer arrived. Blocking, like the providers that call it.
using StsCaller = std::function<core::Result<StsResponse>(const StsRequest&)>;

struct AssumeRoleParams {
  std::string role_arn;
  std::string role_session_name;
  std::optional<std::string> external_id;
  std::optional<std::uint32_t> duration_seconds;
};

// "https://sts.REGION.amazonaws.com/" ("amazonaws.com.cn" for the China regions).
std::string sts_endpoint(std::string_view region);

// Refuses a region that is not one DNS label before it becomes part of an endpoint host
// (STS, the SSO portal): "/", "@", ":" or "." would send the call to another host. `where`
// names the configuration in the Credentials error.
core::Result<void> check_endpoint_region(std::string_view region, std::string_view where);

// The form body: Action=AssumeRole&Version=2011-06-15&RoleArn=...&RoleSessionName=...
// then ExternalId and DurationSeconds when given; values percent-encoded.
std::string assume_role_body(const AssumeRoleParams& params);

// The request for `params`, signed later with `source`.
StsRequest assume_role_request(const AssumeRoleParams& params, std::string_view region, Credentials source);

// Reads the answer: a 2xx AssumeRoleResponse gives the session credentials with their
// expiry; anything else is a Credentials error naming the role, STS's error code and
// message (never a credential). `where` names the profile in messages; `secrets` (those of
// the source credentials) are masked in what the message quotes.
core::Result<Credentials> parse_assume_role_response(const StsResponse& response, std::string_view role_arn,
                                                     std::string_view where,
                                                     std::span<const std::string> secrets);

// Reads the answer to an STS call that returns credentials (`operation` is "AssumeRole" or
// "AssumeRoleWithWebIdentity"; the credentials stand in <operation>Response/<operation>Result/
// Credentials): the session credentials with their expiry, or a Credentials error naming
// the role, STS's error code and message (never a credential). `refused_remedy` ends the
// message of an error STS states. `where` names the configuration in messages. The `secrets`
// the request carried are masked in the code and the message STS sent, the message cut at
// 400 characters where it would fall unmasked.
core::Result<Credentials> parse_sts_credentials(std::uint16_t status, std::string_view body,
                                                std::string_view operation, std::string_view role_arn,
                                                std::string_view where, std::string_view refused_remedy,
                                                std::span<const std::string> secrets);

// The text of the first element on `path` (each step the first child of that name), with
// the five XML entities and numeric references decoded; nothing when an element is missing.
std::optional<std::string> xml_path_text(std::string_view xml, std::initializer_list<std::string_view> path);

// Assumes a role with the credentials of `source`. Each call asks the source and STS once;
// wrap it in a CachingProvider to keep the session credentials until they near expiry.
class AssumeRoleProvider final : public CredentialsProvider {
 public:
  AssumeRoleProvider(ProviderPtr source, AssumeRoleParams params, std::string region, StsCaller caller,
                     std::string profile)
      : source_(std::move(source)), params_(std::move(params)), region_(std::move(region)),
        caller_(std::move(caller)), profile_(std::move(profile)) {}

  core::Result<Credentials> provide_credentials() override;

 private:
  const ProviderPtr source_;
  const AssumeRoleParams params_;
  const std::string region_;
  const StsCaller caller_;
  const std::string profile_;
};

}  // namespace tarnwick::edges::aws
