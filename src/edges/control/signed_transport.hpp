// The signed control-plane transport and the control context's builder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/control/transport.hpp"
#include "edges/aws/provider.hpp"
#include "edges/http/client.hpp"
#include "edges/sigv4/signer.hpp"

namespace tarnwick::edges {

// Where the regional AWS endpoints live (Lambda, S3, STS).
inline constexpr std::string_view kAwsDomainSuffix = "amazonaws.com";

// One SigV4-signed HTTPS attempt per `send` against the region's control-plane endpoint.
class SignedControlTransport final : public app::ControlTransport {
 public:
  SignedControlTransport(std::string endpoint, core::Region region, aws::ProviderPtr credentials,
                         std::shared_ptr<http::Client> http)
      : endpoint_(std::move(endpoint)),
        region_(std::move(region)),
        credentials_(std::move(credentials)),
        http_(std::move(http)) {}

  boost::asio::awaitable<core::Result<app::ControlResponse>> send(app::ControlRequest request) override;
  boost::asio::awaitable<core::Result<void>> check_credentials() override;

  const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  const std::string endpoint_;
  const core::Region region_;
  const aws::ProviderPtr credentials_;
  const std::shared_ptr<http::Client> http_;
};

// Asks a provider for credentials on the blocking pool (providers block).
boost::asio::awaitable<core::Result<aws::Credentials>> fetch_credentials(aws::ProviderPtr provider);

// A signed attempt's answer with the secrets of the credentials that signed it, which every
// message quoting the answer masks.
struct SignedAnswer {
  http::Response response;
  std::vector<std::string> secrets;
};

// One signed attempt: credentials asked for afresh, the request signed with them (the time
// taken now) and sent; the answer whatever its status. `label` names the call in messages;
// `unsendable` begins the message when the client refuses the request as it stands. A
// credentials failure is a Credentials error; no answer, or an answer whose body could not be
// read, a Retryable one (each with its own text).
boost::asio::awaitable<core::Result<SignedAnswer>> send_signed(aws::ProviderPtr provider,
                                                               std::shared_ptr<http::Client> client,
                                                               http::Request request, std::string region,
                                                               std::string label, std::string signing_name,
                                                               sigv4::Settings settings, std::string unsendable);

// A region's default chain that resolved no provider at all.
core::Error no_credentials_provider_error();

// The default credential chain for a region, with the region set explicitly. Fetches nothing.
core::Result<aws::ProviderPtr> load_default_credentials(const core::Region& region);

// "https://lambda.<region>.amazonaws.com", the region checked as one DNS label.
core::Result<std::string> control_endpoint(const core::Region& region);

// The control context of a region: the default chain's provider (no credentials fetched), a
// 60 s HTTP client, the signed transport, a fresh clock, OS entropy and the system adapters.
boost::asio::awaitable<core::Result<app::ClientPtr>> build_control_context(core::Region region);

}  // namespace tarnwick::edges
