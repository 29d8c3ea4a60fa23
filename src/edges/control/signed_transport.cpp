/*
 * Sends SigV4-signed calls to a region's Lambda control-plane endpoint and builds the client
 * context that uses them. build_control_context checks the endpoint, loads the default provider
 * and a 60-second HTTP client, then wraps them in a SignedControlTransport inside a
 * ControlPlaneClient. Each send hands its HTTP request to send_signed, which fetches credentials
 * on the blocking pool, signs, sends and sorts failures into Credentials, Unexpected or Retryable
 * errors. Answers carry the signing secrets so later messages can mask them.
 */
#include "edges/control/signed_transport.hpp"

#include <fmt/format.h>

#include "edges/aws/default_chain.hpp"
#include "edges/clock/clock.hpp"
#include "edges/control/blocking.hpp"
#include "edges/control/system_adapters.hpp"
#include "edges/http/factories.hpp"

namespace tarnwick::edges {

namespace {


}  // namespace

core::Error no_credentials_provider_error() {
  return core::Error::make(
      core::ErrorKind::Credentials,
      "no credentials provider resolved. The default chain looks at environment variables, the shared config "
      "files, SSO, a credential process, then the EC2 instance metadata service; none of them answered. `aws sts "
      "get-caller-identity` is the cheapest way to see the same failure.");
}

boost::asio::awaitable<core::Result<aws::Credentials>> fetch_credentials(aws::ProviderPtr provider) {
  // The work captures its own copy of provider, so it holds the provider while the blocking call
  // runs on the pool.
  std::move_only_function<core::Result<aws::Credentials>()> work = [provider] { return provider->provide_credentials(); };
  co_return co_await run_blocking<core::Result<aws::Credentials>>(std::move(work));
}

boost::asio::awaitable<core::Result<SignedAnswer>> send_signed(aws::ProviderPtr provider,
                                                               std::shared_ptr<http::Client> client,
                                                               http::Request request, std::string region,
                                                               std::string label, std::string signing_name,
                                                               sigv4::Settings settings, std::string unsendable) {
  // Credentials are asked for on every call, so each attempt signs with whatever the provider
  // answers at that moment.
  auto credentials = co_await fetch_credentials(provider);
  if (!credentials) {
    auto cause = std::move(credentials.error());
    co_return core::fail(core::Error::make(core::ErrorKind::Credentials,
                                           fmt::format("could not resolve credentials for {}: {}. Waiting will not "
                                                       "fix this — the identity is wrong or absent.",
                                                       label, cause.message()))
                             .with_source(cause));
  }
  if (auto ok = http::sign_control_request(request, *credentials, region, signing_name, settings); !ok)
    co_return core::fail(std::move(ok.error()));
  // Copied before the request is moved into the client, so the last failure message can still
  // quote it.
  const std::string url = request.url;
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    auto cause = std::move(answer.error());
    // A request the client refuses as it stands would fail the same way again, so it is
    // Unexpected, prefixed with the caller's unsendable text, and not Retryable.
    if (http::failure_of(cause) == http::Failure::InvalidRequest) {
      co_return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                             fmt::format("{}: {}", unsendable, cause.message()))
                               .with_source(cause));
    }
    // The head arrived but its body broke off (or the request time-out struck while it came).
    if (http::failed_after_head(cause)) {
      co_return core::fail(
          core::Error::make(core::ErrorKind::Retryable,
                            fmt::format("could not read the {} response body: {}", label, cause.message()))
              .with_source(cause));
    }
    // No answer arrived at all; this is Retryable and names both the label and the URL.
    co_return core::fail(
        core::Error::make(core::ErrorKind::Retryable,
                          fmt::format("the {} request to {} did not complete: {}", label, url, cause.message()))
            .with_source(cause));
  }
  // Any status counts as success here; the caller reads the status, and the secrets travel with it
  // so quoting the body can mask them.
  co_return SignedAnswer{std::move(*answer), aws::secret_values(*credentials)};
}

core::Result<aws::ProviderPtr> load_default_credentials(const core::Region& region) {
  return aws::make_default_credentials_provider(std::string(region.name()));
}

core::Result<std::string> control_endpoint(const core::Region& region) {
  auto label = core::region_host_label(region);
  if (!label) return core::fail(std::move(label.error()));
  return fmt::format("https://lambda.{}.{}", *label, kAwsDomainSuffix);
}

boost::asio::awaitable<core::Result<app::ControlResponse>> SignedControlTransport::send(app::ControlRequest request) {
  const auto operation = request.operation;
  http::Request out;
  out.method = std::string(app::method_name(request.method));
  // The endpoint has no trailing slash, so the path must begin with "/" for the host to stay
  // intact.
  out.url = endpoint_ + request.path;
  out.headers.add("content-type", "application/json");
  if (request.body) out.body = std::make_shared<const std::string>(std::move(*request.body));
  std::string label(operation);
  std::string unsendable = fmt::format("could not build the {} request", operation);
  // Signs for the "lambda" service with the default settings; the operation name serves as the
  // label and inside the unsendable message.
  auto answer = co_await send_signed(credentials_, http_, std::move(out), std::string(region_.name()),
                                     std::move(label), "lambda", sigv4::default_settings(), std::move(unsendable));
  if (!answer) co_return core::fail(std::move(answer.error()));
  app::ControlResponse response;
  response.status = answer->response.status;
  // error_type is set only when this header is present, and then from cut_error_type, not the raw
  // value.
  if (auto header = answer->response.headers.get("x-amzn-errortype")) {
    response.error_type = app::cut_error_type(*header);
  }
  response.body = std::move(answer->response.body);
  response.secrets = std::move(answer->secrets);
  co_return response;
}

// The credentials are discarded; success means only that the chain answered now.
boost::asio::awaitable<core::Result<void>> SignedControlTransport::check_credentials() {
  auto credentials = co_await fetch_credentials(credentials_);
  if (credentials) co_return core::Result<void>{};
  auto cause = std::move(credentials.error());
  co_return core::fail(
      core::Error::make(core::ErrorKind::Credentials,
                        fmt::format("the default credential chain resolved no credentials for {}: {}. It looks at "
                                    "environment variables, the shared config files, SSO, a credential process, "
                                    "then the instance metadata service.",
                                    region_.name(), cause.message()))
          .with_source(cause));
}

boost::asio::awaitable<core::Result<app::ClientPtr>> build_control_context(core::Region region) {
  // The endpoint is checked first, so a bad region fails without touching the credential chain.
  auto endpoint = control_endpoint(region);
  if (!endpoint) co_return core::fail(std::move(endpoint.error()));
  auto provider = load_default_credentials(region);
  if (!provider) co_return core::fail(std::move(provider.error()));
  // Loading can succeed yet yield an empty provider, which is reported with the fixed chain
  // message instead of passed on.
  if (!*provider) co_return core::fail(no_credentials_provider_error());
  auto http = http::build_control_http_client(60);
  if (!http) co_return core::fail(std::move(http.error()));
  auto transport = std::make_shared<SignedControlTransport>(std::move(*endpoint), region, std::move(*provider),
                                                            std::move(*http));
  auto client = std::make_shared<app::ControlPlaneClient>(app::ControlPlaneClient{
      region, std::move(transport), std::make_shared<RuntimeClock>(), std::make_shared<OsEntropy>(),
      std::make_shared<SystemAdapters>(), core::kDefaultAgentPort});
  co_return app::ClientPtr(std::move(client));
}

}  // namespace tarnwick::edges
