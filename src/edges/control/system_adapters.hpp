// The system factory adapter and the S3/STS services adapter of one region.
#pragma once

#include <memory>
#include <string>

#include "app/ports/services.hpp"
#include "edges/aws/provider.hpp"
#include "edges/http/client.hpp"

namespace tarnwick::edges {

class SystemAdapters final : public app::SystemPort {
 public:
  std::string debug() const override { return "SystemAdapters"; }
  // An HttpDaemonBackend for the endpoint with a new client that never follows redirects.
  core::Result<std::shared_ptr<app::DaemonBackend>> http_client(std::string_view endpoint,
                                                                core::TimeSpan request_timeout) const override;
  // The default chain's provider for the region and a 900 s HTTP client; fetches nothing.
  boost::asio::awaitable<core::Result<std::shared_ptr<app::ServicesPort>>> load_aws_config(
      core::Region region) const override;
  std::shared_ptr<app::ClockPort> clock() const override;
  void print_line(std::string_view text) const override;
};

// S3 PutObject and STS GetCallerIdentity, hand-built, signed and retried.
class ControlServices final : public app::ServicesPort {
 public:
  ControlServices(core::Region region, aws::ProviderPtr credentials, std::shared_ptr<http::Client> http,
                  std::shared_ptr<app::ClockPort> clock)
      : region_(std::move(region)),
        credentials_(std::move(credentials)),
        http_(std::move(http)),
        clock_(std::move(clock)) {}

  boost::asio::awaitable<core::Result<std::string>> caller_identity() override;
  boost::asio::awaitable<core::Result<void>> upload_artifact(std::string bucket, std::string key,
                                                             std::shared_ptr<const std::string> bytes) override;

 private:
  const core::Region region_;
  const aws::ProviderPtr credentials_;
  const std::shared_ptr<http::Client> http_;
  const std::shared_ptr<app::ClockPort> clock_;  // sleeps between attempts
};

// The URL of a PutObject: path style for a bucket with a dot, virtual-hosted otherwise.
core::Result<std::string> put_object_url(const core::Region& region, std::string_view bucket, std::string_view key);
// "https://sts.<region>.amazonaws.com/".
core::Result<std::string> sts_url(const core::Region& region);

}  // namespace tarnwick::edges
