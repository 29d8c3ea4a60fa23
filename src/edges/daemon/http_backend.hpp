// The guest daemon's HTTP(S) side: one pooled client per session, the answer's size caps,
// the per-frame idle limit, and the live body stream of the output stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/daemon_backend.hpp"
#include "core/process_lock.hpp"
#include "edges/http/client.hpp"

namespace tarnwick::edges {

class HttpDaemonBackend final : public app::DaemonBackend {
 public:
  // The largest 2xx body `send` collects, and the largest body of any other status.
  static constexpr std::uint64_t kCollectCap = 536'870'912;
  static constexpr std::uint64_t kErrorCap = 65'536;

  HttpDaemonBackend(std::string base_url, core::TimeSpan request_timeout, std::shared_ptr<http::Client> client)
      : base_url_(new std::string(std::move(base_url))), request_timeout_(request_timeout), client_(std::move(client)) {}
  ~HttpDaemonBackend() override;
  HttpDaemonBackend(const HttpDaemonBackend&) = delete;
  HttpDaemonBackend& operator=(const HttpDaemonBackend&) = delete;

  // A backend for `endpoint` ("https://" put in front unless it begins with "http://" or
  // "https://", trailing "/" removed) with a new client that never follows redirects.
  // Failure: Unexpected "could not build an HTTP client: {}".
  static core::Result<std::shared_ptr<HttpDaemonBackend>> make(std::string_view endpoint,
                                                              core::TimeSpan request_timeout);

  std::string base_url() const { return *base_url_.load(std::memory_order_acquire); }
  void retarget(std::string_view endpoint) override;
  core::TimeSpan request_timeout() const noexcept { return request_timeout_; }

  // The request's bound (else the backend's) covers sending and the head; every body frame
  // must come within the backend's request timeout. A 2xx body is capped at 512 MiB, any
  // other at 64 KiB; an announced length over the cap fails before a byte is read.
  boost::asio::awaitable<core::Result<app::DaemonResponse>> send(app::DaemonRequest request) override;
  // No whole-request bound: the head and each chunk must come within `idle`.
  boost::asio::awaitable<core::Result<app::StreamingResponse>> open_stream(app::DaemonRequest request,
                                                                           core::TimeSpan idle) override;

 private:
  http::Request to_http(app::DaemonRequest& request, std::optional<http::Duration> bound) const;

  // Read without a lock, so that no request (of a child of fork() either) waits for a thread
  // that reads or retargets it; a retarget publishes a new text and keeps the old ones, which a
  // request may still be copying, until the backend ends.
  std::atomic<const std::string*> base_url_;
  core::ProcessLock retired_lock_;
  std::vector<std::unique_ptr<const std::string>> retired_;  // under retired_lock_
  const core::TimeSpan request_timeout_;
  const std::shared_ptr<http::Client> client_;
};

}  // namespace tarnwick::edges
