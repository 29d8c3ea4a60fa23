/*
 * Talks to the guest daemon over HTTP(S), turning daemon requests into HTTP requests against a
 * base URL that can be swapped at run time. send waits for the whole answer and collects its body
 * under a cap chosen by status; open_stream returns a chunk stream whose every frame must arrive
 * within an idle limit. Two helpers turn time spans into optional whole-request bounds and idle
 * durations, treating spans of 100 years or more as unbounded. Wire, size and idle failures become
 * daemon Transport or TooLarge errors naming method and path.
 */
#include "edges/daemon/http_backend.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/http/factories.hpp"

namespace tarnwick::edges {

namespace {

using app::ChunkStream;
using core::DaemonErrorKind;

// Bounds past this are no bound at all (the clock could not hold the deadline).
constexpr std::uint64_t kUnboundedSeconds = 100ULL * 365 * 24 * 3600;

// A whole-request bound: none past the limit.
std::optional<http::Duration> bound_of(core::TimeSpan span) {
  // 100 × 365 × 24 × 3600 = 3,153,600,000 seconds; a span at or past that gets no bound.
  if (span.seconds >= kUnboundedSeconds) return std::nullopt;
  auto ms = std::chrono::duration_cast<http::Duration>(span.to_chrono());
  // A span under one tick, such as 0 s and 500 ns, casts to zero; it is raised to one tick so a
  // tiny bound is never read as zero.
  if (ms.count() == 0 && span.nanos > 0) ms = http::Duration(1);
  return ms;
}

// An idle limit, held to the limit so that now plus it stays representable.
http::Duration idle_of(core::TimeSpan span) {
  // An unbounded span still needs a finite idle duration, so it is clamped to 3,153,600,000
  // seconds.
  return bound_of(span).value_or(std::chrono::duration_cast<http::Duration>(std::chrono::seconds(kUnboundedSeconds)));
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

app::ResponseHeaders header_map(const http::Headers& headers) {
  app::ResponseHeaders out;
  // Names are lower-cased and values decoded lossily as UTF-8; a later field whose lowered name
  // repeats an earlier one replaces it.
  for (const auto& [name, value] : headers.fields()) out[core::ascii_lower(name)] = core::utf8_lossy(value);
  return out;
}

core::Error wire_failure(std::string_view method, std::string_view path, const core::Error& cause) {
  return core::Error::from_wire(DaemonErrorKind::Transport,
                                fmt::format("{} {} failed on the wire: {}", method, path, cause.message()))
      .with_source(cause);
}

// A failure while a body was collected under `cap`.
core::Error collect_failure(std::string_view method, std::string_view path, std::uint64_t cap,
                            const core::Error& cause) {
  auto failure = http::failure_of(cause);
  // An oversized body reports the cap and carries no source error.
  if (failure == http::Failure::TooLarge) {
    return core::Error::from_wire(DaemonErrorKind::TooLarge,
                                  fmt::format("{} {} response exceeds {} bytes", method, path, cap));
  }
  if (failure == http::Failure::Idle) {
    return core::Error::from_wire(DaemonErrorKind::Transport, "response body went idle").with_source(cause);
  }
  return wire_failure(method, path, cause);
}

class EndedChunks final : public ChunkStream {
 public:
  boost::asio::awaitable<core::Result<std::optional<std::string>>> next() override {
    // Always reports the end; used for error answers whose body was already collected.
    co_return std::optional<std::string>();
  }
};

class LiveChunks final : public ChunkStream {
 public:
  LiveChunks(std::unique_ptr<http::BodyStream> body, std::string method, std::string path, core::TimeSpan idle)
      : body_(std::move(body)), method_(std::move(method)), path_(std::move(path)), idle_(idle) {}

  boost::asio::awaitable<core::Result<std::optional<std::string>>> next() override {
    if (!body_) co_return std::optional<std::string>();
    auto piece = co_await body_->next();
    if (!piece) {
      // The body is dropped on any error, so every later call reports the end instead of reading a
      // failed body again.
      body_.reset();
      if (http::failure_of(piece.error()) == http::Failure::Idle) {
        co_return core::fail(
            core::Error::from_wire(DaemonErrorKind::Transport,
                                   fmt::format("{} {} went silent for {}s, longer than the keepalive interval, so the "
                                               "connection is treated as dead",
                                               method_, path_, idle_.seconds))
                .with_source(piece.error()));
      }
      co_return core::fail(wire_failure(method_, path_, piece.error()));
    }
    // An empty piece marks the end; dropping the body makes later calls end at once.
    if (!*piece) body_.reset();
    co_return std::move(*piece);
  }

 private:
  std::unique_ptr<http::BodyStream> body_;  // dropped at the end or after an error
  std::string method_;
  std::string path_;
  core::TimeSpan idle_;
};

}  // namespace

core::Result<std::shared_ptr<HttpDaemonBackend>> HttpDaemonBackend::make(std::string_view endpoint,
                                                                         core::TimeSpan request_timeout) {
  auto client = http::build_daemon_http_client();
  if (!client) return core::fail(std::move(client.error()));
  // The endpoint is normalized here; retarget normalizes later endpoints the same way.
  return std::make_shared<HttpDaemonBackend>(http::normalize_base_url(endpoint), request_timeout, std::move(*client));
}

// Headers and body are moved out of request, leaving it without them; method and path are only
// copied.
http::Request HttpDaemonBackend::to_http(app::DaemonRequest& request, std::optional<http::Duration> bound) const {
  http::Request out;
  out.method = request.method;
  out.url = base_url() + request.path;
  for (auto& [name, value] : request.headers) out.headers.add(std::move(name), std::move(value));
  out.body = std::move(request.body);
  out.timeout = bound;
  // The road never retries: a request the daemon may have acted on is its caller's to repeat.
  out.resend = http::Resend::Never;
  return out;
}

boost::asio::awaitable<core::Result<app::DaemonResponse>> HttpDaemonBackend::send(app::DaemonRequest request) {
  const std::string method = request.method;
  const std::string path = request.path;
  // The request's own timeout, when set, replaces the backend's for the bound on sending and the
  // head.
  auto http_request = to_http(request, bound_of(request.timeout.value_or(request_timeout_)));
  // The idle limit is the backend's own timeout, even for a request that names a longer one.
  auto opened = co_await client_->open(std::move(http_request), idle_of(request_timeout_),
                                       http::Client::HeadWait::WholeRequest);
  if (!opened) co_return core::fail(wire_failure(method, path, opened.error()));
  app::DaemonResponse out;
  out.status = opened->status;
  out.headers = header_map(opened->headers);
  // A 200 answer may bring up to 536,870,912 bytes, a 404 only 65,536.
  const std::uint64_t cap = is_success(out.status) ? kCollectCap : kErrorCap;
  auto body = co_await opened->body->read_all(cap);
  if (!body) co_return core::fail(collect_failure(method, path, cap, body.error()));
  out.body = std::move(*body);
  co_return out;
}

boost::asio::awaitable<core::Result<app::StreamingResponse>> HttpDaemonBackend::open_stream(app::DaemonRequest request,
                                                                                          core::TimeSpan idle) {
  const std::string method = request.method;
  const std::string path = request.path;
  // No whole-request bound: a stream may run as long as each frame comes within idle.
  auto http_request = to_http(request, std::nullopt);
  auto opened = co_await client_->open(std::move(http_request), idle_of(idle));
  if (!opened) co_return core::fail(wire_failure(method, path, opened.error()));
  app::StreamingResponse out;
  out.status = opened->status;
  out.headers = header_map(opened->headers);
  // A non-2xx answer is not streamed: up to 64 KiB of its body becomes body_prefix and the chunks
  // end at once.
  if (!is_success(out.status)) {
    auto body = co_await opened->body->read_all(kErrorCap);
    if (!body) co_return core::fail(collect_failure(method, path, kErrorCap, body.error()));
    out.body_prefix = std::move(*body);
    out.chunks = std::make_unique<EndedChunks>();
    co_return out;
  }
  out.chunks = std::make_unique<LiveChunks>(std::move(opened->body), method, path, idle);
  co_return out;
}

HttpDaemonBackend::~HttpDaemonBackend() {
  // Only the current text is deleted here; retired texts belong to retired_ and go with it.
  delete base_url_.load(std::memory_order_acquire);
  // A parent's thread retargeting at fork() left the list half-changed: a child keeps it.
  if (!retired_lock_.lock()) new std::vector<std::unique_ptr<const std::string>>(std::move(retired_));
}

void HttpDaemonBackend::retarget(std::string_view endpoint) {
  // The atomic swap means base_url reads either the old or the new text in full.
  const std::string* old = base_url_.exchange(new std::string(http::normalize_base_url(endpoint)),
                                              std::memory_order_acq_rel);
  core::ProcessLockGuard lock(retired_lock_);
  // The old text is kept, not deleted, because a base_url call may still be copying it.
  if (lock) retired_.emplace_back(old);  // else a child of fork() whose parent was here: kept for good
}

}  // namespace tarnwick::edges
