/*
 * Implements the control side's AWS and system ports. ControlServices uploads artifacts with
 * PutObject and asks STS GetCallerIdentity, each through send_signed in a retry loop that sleeps
 * on the injected clock between attempts. The URL builders check the region with region_host_label
 * and the bucket with bucket_name_ok before either becomes part of a host. SystemAdapters builds
 * ControlServices from the default credentials chain and also hands out daemon HTTP backends,
 * clocks and the stderr line writer.
 */
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "app/control/aws_calls.hpp"
#include "core/text.hpp"
#include "app/control/retry.hpp"
#include "edges/clock/clock.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/control/system_adapters.hpp"
#include "edges/daemon/http_backend.hpp"
#include "edges/http/factories.hpp"

namespace tarnwick::edges {

namespace {


// Eight OS random bytes seed the RetryPolicy. If the pool cannot be read, the seed stays zero and
// retries still run.
std::uint64_t fresh_seed() {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t seed = 0;
  if (OsEntropy().fill(bytes)) std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

// S3 bucket names: lower-case letters, digits, "." and "-". Anything else could change the
// host or the path the signed request goes to.
bool bucket_name_ok(std::string_view bucket) {
  // Accepts 1 to 255 characters from the allowed set that neither start nor end with '.'. So
  // "my-logs" and "a.b" pass, while "My_Logs" and ".x" do not.
  if (bucket.empty() || bucket.size() > 255) return false;
  for (char c : bucket) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return bucket != "." && bucket != ".." && bucket.front() != '.' && bucket.back() != '.';
}

}  // namespace

core::Result<std::string> put_object_url(const core::Region& region, std::string_view bucket, std::string_view key) {
  auto label = core::region_host_label(region);
  if (!label) return core::fail(std::move(label.error()));
  if (!bucket_name_ok(bucket)) {
    return core::fail(core::Error::make(
        core::ErrorKind::Unexpected,
        fmt::format("could not build the PutObject request: the bucket name {} is not an S3 bucket name (lower-case "
                    "letters, digits, \".\" and \"-\")",
                    core::quoted(bucket))));
  }
  const std::string host = fmt::format("s3.{}.{}", *label, kAwsDomainSuffix);
  const std::string encoded = app::encode_object_key(key);
  if (bucket.find('.') != std::string_view::npos) return fmt::format("https://{}/{}/{}", host, bucket, encoded);
  return fmt::format("https://{}.{}/{}", bucket, host, encoded);
}

core::Result<std::string> sts_url(const core::Region& region) {
  auto label = core::region_host_label(region);
  if (!label) return core::fail(std::move(label.error()));
  // Unlike sts_endpoint, this builds the host from the checked label and kAwsDomainSuffix.
  return fmt::format("https://sts.{}.{}/", *label, kAwsDomainSuffix);
}

boost::asio::awaitable<core::Result<void>> ControlServices::upload_artifact(
    std::string bucket, std::string key, std::shared_ptr<const std::string> bytes) {
  auto url = put_object_url(region_, bucket, key);
  if (!url) co_return core::fail(std::move(url.error()));
  http::Request request;
  request.method = "PUT";
  request.url = std::move(*url);
  request.headers.add("content-type", "application/zip");
  request.body = std::move(bytes);
  const std::string description = fmt::format("PutObject s3://{}/{}", bucket, key);
  app::RetryPolicy policy(fresh_seed());
  // Each attempt resends the same request, whose body is the shared byte buffer. Only status 200
  // succeeds; any other status is classified by classify_s3_error, and a transport error is kept
  // as it is. Only a Retryable error is retried, and only while the policy still offers a delay.
  for (;;) {
    auto answer = co_await send_signed(credentials_, http_, request, std::string(region_.name()), "PutObject", "s3",
                                       sigv4::s3_settings(), "could not convert the signed PutObject request");
    std::optional<core::Error> error;
    if (answer && answer->response.status == 200) co_return core::Result<void>{};
    if (answer) {
      error.emplace(app::classify_s3_error(description, answer->response.status, answer->response.body,
                                           answer->secrets));
    } else {
      error.emplace(std::move(answer.error()));
    }
    auto delay = error->kind() == core::ErrorKind::Retryable ? policy.next_delay() : std::nullopt;
    if (!delay) co_return core::fail(std::move(*error));
    co_await clock_->sleep(core::TimeSpan::from_chrono(*delay));
  }
}

boost::asio::awaitable<core::Result<std::string>> ControlServices::caller_identity() {
  auto url = sts_url(region_);
  if (!url) co_return core::fail(std::move(url.error()));
  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.add("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = std::make_shared<const std::string>("Action=GetCallerIdentity&Version=2011-06-15");
  app::RetryPolicy policy(fresh_seed());
  for (;;) {
    auto answer = co_await send_signed(credentials_, http_, request, std::string(region_.name()), "GetCallerIdentity",
                                       "sts", sigv4::default_settings(),
                                       "could not convert the signed GetCallerIdentity request");
    std::optional<core::Error> error;
    // A 200 answer's body is read for the account by read_caller_account, with the request's
    // secrets passed for masking. That result is returned as it is and never retried.
    if (answer && answer->response.status == 200) {
      co_return app::read_caller_account(answer->response.body, answer->secrets);
    }
    if (answer) {
      // STS errors go through the same classifier as S3's, under the name "GetCallerIdentity".
      error.emplace(app::classify_s3_error("GetCallerIdentity", answer->response.status, answer->response.body,
                                           answer->secrets));
    } else {
      error.emplace(std::move(answer.error()));
    }
    auto delay = error->kind() == core::ErrorKind::Retryable ? policy.next_delay() : std::nullopt;
    if (!delay) co_return core::fail(std::move(*error));
    co_await clock_->sleep(core::TimeSpan::from_chrono(*delay));
  }
}

boost::asio::awaitable<core::Result<std::shared_ptr<app::ServicesPort>>> SystemAdapters::load_aws_config(
    core::Region region) const {
  auto provider = load_default_credentials(region);
  if (!provider) co_return core::fail(std::move(provider.error()));
  // The chain can succeed yet find no provider, which is reported as its own error.
  if (!*provider) {
    co_return core::fail(no_credentials_provider_error());
  }
  auto http = http::build_control_http_client(900);
  if (!http) co_return core::fail(std::move(http.error()));
  std::shared_ptr<app::ServicesPort> services =
      std::make_shared<ControlServices>(std::move(region), std::move(*provider), std::move(*http), clock());
  co_return services;
}

core::Result<std::shared_ptr<app::DaemonBackend>> SystemAdapters::http_client(std::string_view endpoint,
                                                                              core::TimeSpan request_timeout) const {
  auto backend = HttpDaemonBackend::make(endpoint, request_timeout);
  if (!backend) return core::fail(std::move(backend.error()));
  return std::shared_ptr<app::DaemonBackend>(std::move(*backend));
}

// Makes a new clock on each call, so elapsed time and sleep_until_unless_cancelled offsets count
// from this call, not from any earlier clock.
std::shared_ptr<app::ClockPort> SystemAdapters::clock() const { return std::make_shared<RuntimeClock>(); }

void SystemAdapters::print_line(std::string_view text) const { edges::print_line(text); }

}  // namespace tarnwick::edges
