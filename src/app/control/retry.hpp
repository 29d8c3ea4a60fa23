// Every control-plane call's path: retries with exponential backoff and jitter, and the
// classification of a non-2xx answer into one Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/control/transport.hpp"
#include "core/error.hpp"

namespace tarnwick::app {

// Five retries after the first attempt; 200 ms doubling up to a 20 s ceiling; each delay d
// becomes d + d*r with r uniform in [0, 1) from a fast generator seeded per policy.
class RetryPolicy {
 public:
  static constexpr int kMaxRetries = 5;
  static constexpr std::chrono::milliseconds kFirstDelay{200};
  static constexpr std::chrono::milliseconds kCeiling{20'000};

  explicit RetryPolicy(std::uint64_t seed) noexcept : state_(seed) {}
  // A policy seeded from the context's entropy (the clock stands in if that fails).
  static RetryPolicy seeded(const ControlPlaneClient& client);

  // The next delay, or nothing once the retries are spent.
  std::optional<std::chrono::nanoseconds> next_delay() noexcept;
  // Uniform in [0, 1).
  double next_unit() noexcept;

 private:
  std::uint64_t state_;
  int retries_ = 0;
  std::chrono::nanoseconds base_ = kFirstDelay;
};

// The error that describes a non-2xx answer of `operation`; never fails.
core::Error classify_service_error(std::string_view operation, const ControlResponse& response);

// True when `error` is the classified 404 answer of `operation`: callers that treat a missing
// resource as an answer ask here rather than reading the message themselves.
bool is_not_found(const core::Error& error, std::string_view operation);

// Sends `request` under a fresh RetryPolicy: the first 2xx answer, or the error of the last
// attempt. Only Retryable errors are retried; the sleeps run on the context's clock.
boost::asio::awaitable<core::Result<ControlResponse>> send_control_request(ClientPtr client, ControlRequest request);

}  // namespace tarnwick::app
