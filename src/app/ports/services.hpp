// The factory port of the system adapters and the port of the two hand-built AWS calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/ports/clock.hpp"
#include "app/ports/daemon_backend.hpp"
#include "core/error.hpp"
#include "core/region.hpp"

namespace tarnwick::app {

// S3 and STS for one region; released with its last reference.
class ServicesPort {
 public:
  virtual ~ServicesPort() = default;
  // The caller's twelve-digit account id.
  virtual boost::asio::awaitable<core::Result<std::string>> caller_identity() = 0;
  // One PutObject of `bytes` at `key` in `bucket`. The artifact is shared, never copied: it
  // may be gigabytes, and a retried attempt sends the same bytes again.
  virtual boost::asio::awaitable<core::Result<void>> upload_artifact(
      std::string bucket, std::string key, std::shared_ptr<const std::string> bytes) = 0;
};

// The factory of adapters that reach the system: daemon HTTP backends, AWS configuration,
// clocks, the stderr line writer. Shared across threads.
class SystemPort {
 public:
  virtual ~SystemPort() = default;
  virtual std::string debug() const = 0;
  // A daemon backend with a new HTTP client of its own for `endpoint`, bounding each request
  // by `request_timeout` unless the request names its own bound.
  virtual core::Result<std::shared_ptr<DaemonBackend>> http_client(std::string_view endpoint,
                                                                   core::TimeSpan request_timeout) const = 0;
  // The AWS configuration of a region as a services adapter; no credentials are fetched yet.
  virtual boost::asio::awaitable<core::Result<std::shared_ptr<ServicesPort>>> load_aws_config(
      core::Region region) const = 0;
  // A new clock whose base is now.
  virtual std::shared_ptr<ClockPort> clock() const = 0;
  // One line on standard error; never fails.
  virtual void print_line(std::string_view text) const = 0;
};

}  // namespace tarnwick::app
