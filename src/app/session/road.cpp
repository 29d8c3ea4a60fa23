/*
 * Carries every guest-daemon call. `auth_headers` builds the credential pairs, `send_credentialed`
 * places them ahead of the caller's headers and sends, `within_bound` races the exchange against
 * one deadline, and `classify_daemon_status` turns a non-2xx answer into an error. The secrets of
 * the credentials travel with the answer, so a message quoting the body or a read fault can mask
 * them. `daemon_head` takes the same path through a streamed open, answering at the head and
 * draining the body.
 */
#include "app/session/road.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "core/async/race.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace tarnwick::app {

bool deadline_overflows(core::TimeSpan now, core::TimeSpan bound) noexcept {
  // `checked_add` answers nothing only when the sum does not fit.
  return !core::checked_add(now, bound).has_value();
}

namespace {

constexpr std::size_t kErrorBodyBytes = 512;


core::Error status_error(std::uint16_t status, std::string message) {
  using W = core::DaemonErrorKind;
  std::optional<W> wire;
  // Other 5xx statuses become ServerError; any other status, for example 302 or 418, is a plain
  // Protocol error with no wire kind.
  switch (status) {
    case 400: wire = W::ProtocolError; break;
    case 401: wire = W::Unauthorized; break;
    case 404: wire = W::NotFound; break;
    case 408: wire = W::RequestTimeout; break;
    case 409: wire = W::Conflict; break;
    case 410: wire = W::StdinClosed; break;
    case 413: wire = W::TooLarge; break;
    case 503: wire = W::NotBootstrapped; break;
    case 507: wire = W::InsufficientStorage; break;
    default:
      if (status >= 500) wire = W::ServerError;
  }
  if (wire) return core::Error::from_wire(*wire, std::move(message));
  return core::Error::make(core::ErrorKind::Protocol, std::move(message));
}

}  // namespace

boost::asio::awaitable<core::Result<HeaderPairs>> auth_headers(std::shared_ptr<SessionTransport> transport,
                                                               TokenIntent intent) {
  HeaderPairs pairs;
  // Only a proxied session has a token cache. Its minted headers come first, ahead of
  // "Authorization", and are added whatever the intent.
  if (const auto& cache = transport->token_cache()) {
    auto minted = co_await mint_proxy_token(cache, cache->port());
    if (!minted) co_return core::fail(std::move(minted.error()));
    pairs = minted_headers_to_pairs(*cache, *minted);
  }
  // "none" drops only the bearer; the proxy headers stay.
  if (!intent.no_credential) {
    const std::string& bearer = intent.bearer ? *intent.bearer : transport->agent_token();
    pairs.emplace_back("Authorization", "Bearer " + bearer);
  }
  co_return pairs;
}

std::vector<std::string> credential_secrets(const HeaderPairs& credentials) {
  constexpr std::string_view kBearer = "Bearer ";
  std::vector<std::string> secrets;
  for (const auto& [name, value] : credentials) {
    // The proxy port is not secret, so it is left out.
    if (core::ascii_iequals(name, "X-aws-proxy-port")) continue;
    const bool bearer = core::ascii_iequals(name, "Authorization") && value.starts_with(kBearer);
    // A bearer value is kept without its prefix, so "Bearer abc" yields "abc"; any other header's
    // value is kept whole.
    secrets.push_back(bearer ? value.substr(kBearer.size()) : value);
  }
  return secrets;
}

namespace {

// `send_with_token_intent`, keeping the secrets of the credentials it sent.
boost::asio::awaitable<core::Result<CredentialedResponse>> send_credentialed(
    std::shared_ptr<SessionTransport> transport, DaemonRequest request) {
  TokenIntent intent;
  // The first intent header found, in any letter case, decides; any later one is ignored.
  for (const auto& [name, value] : request.headers) {
    if (!core::ascii_iequals(name, kTokenIntentHeader)) continue;
    if (value == "none") {
      intent.no_credential = true;
    } else {
      intent.bearer = value;
    }
    break;
  }
  auto credentials = co_await auth_headers(transport, std::move(intent));
  if (!credentials) co_return core::fail(std::move(credentials.error()));
  std::vector<std::string> secrets = credential_secrets(*credentials);
  std::erase_if(request.headers, [](const auto& pair) { return pair.first == kTokenIntentHeader; });
  // Credential pairs first, then the caller's headers in their own order.
  HeaderPairs headers = std::move(*credentials);
  for (auto& pair : request.headers) headers.push_back(std::move(pair));
  request.headers = std::move(headers);
  if (!request.timeout) request.timeout = transport->request_timeout();
  auto answer = co_await transport->backend()->send(std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return CredentialedResponse{std::move(*answer), std::move(secrets)};
}

}  // namespace

boost::asio::awaitable<core::Result<DaemonResponse>> send_with_token_intent(std::shared_ptr<SessionTransport> transport,
                                                                            DaemonRequest request) {
  auto answer = co_await send_credentialed(std::move(transport), std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return std::move(answer->response);
}

std::optional<core::Error> classify_daemon_status(const DaemonResponse& response, std::string_view method,
                                                  std::string_view path, std::span<const std::string> secrets) {
  if (response.status >= 200 && response.status <= 299) return std::nullopt;
  // The cut stays at byte 512 of the body as it came; a secret that starts before it is
  // masked whole (see core::redact_head).
  const std::string decoded = core::quote_body_head(response.body, kErrorBodyBytes, secrets);
  // An empty or white-space-only body leaves a message such as "GET /v1/procs -> 404" with no
  // colon.
  std::string_view text = core::trim_white_space(decoded);
  std::string message = text.empty() ? fmt::format("{} {} -> {}", method, path, response.status)
                                     : fmt::format("{} {} -> {}: {}", method, path, response.status, text);
  return status_error(response.status, std::move(message));
}

namespace {

// The exchange raced against the request's bound (none when the deadline cannot be read on
// the clock).
template <class T>
boost::asio::awaitable<core::Result<T>> within_bound(std::shared_ptr<SessionTransport> transport, core::TimeSpan bound,
                                                     std::string method, std::string path,
                                                     boost::asio::awaitable<core::Result<T>> exchange) {
  auto clock = transport->clock();
  // The deadline is now plus the bound, fixed before the exchange starts.
  const auto deadline = core::checked_add(clock->elapsed(), bound);
  // A deadline that does not fit the clock means the exchange runs unraced, with no request
  // timeout at all.
  if (!deadline) co_return co_await std::move(exchange);
  auto timer = clock->sleep_until_unless_cancelled(*deadline);
  // An empty race result means the timer fired first; it is reported as a Transport error naming
  // the method and path.
  auto raced = co_await core::race_timer(std::move(exchange), std::move(timer));
  if (!raced) {
    co_return core::fail(core::Error::from_wire(
        core::DaemonErrorKind::Transport,
        fmt::format("{} {} exceeded its request timeout (including proxy authentication)", method, path)));
  }
  co_return std::move(*raced);
}

// The credentials, then the head; a 2xx body is then read to its end and dropped, so that its
// connection goes back to the pool. `head` holds a 2xx status from the moment it arrived.
boost::asio::awaitable<core::Result<std::uint16_t>> open_head(std::shared_ptr<SessionTransport> transport,
                                                              DaemonRequest request,
                                                              std::shared_ptr<std::atomic<std::uint16_t>> head) {
  // A default intent: this road always sends the agent token and never reads or removes an intent
  // header.
  auto credentials = co_await auth_headers(transport, TokenIntent{});
  if (!credentials) co_return core::fail(std::move(credentials.error()));
  // Method and path are copied before the request is moved, for the messages below.
  const std::string method = request.method;
  const std::string path = request.path;
  const std::vector<std::string> secrets = credential_secrets(*credentials);
  credentials->insert(credentials->end(), request.headers.begin(), request.headers.end());
  request.headers = std::move(*credentials);
  // The backend gets the session's timeout here; the request's own bound is enforced by
  // `within_bound` around this whole exchange.
  auto opened = co_await transport->backend()->open_stream(std::move(request), transport->request_timeout());
  if (!opened) co_return core::fail(std::move(opened.error()));
  // The status is classified against only the part of the body that arrived with the head.
  DaemonResponse answer{opened->status, opened->headers, std::move(opened->body_prefix)};
  if (auto refused = classify_daemon_status(answer, method, path, secrets)) co_return core::fail(std::move(*refused));
  // Stored only after the status passed as 2xx, so a nonzero value tells `daemon_head` that the
  // head already decided.
  head->store(opened->status, std::memory_order_relaxed);
  // Drains the body piece by piece without keeping it; an empty piece answer marks the end.
  for (;;) {
    auto piece = co_await opened->chunks->next();
    if (!piece) co_return core::fail(std::move(piece.error()));
    if (!*piece) break;
  }
  co_return opened->status;
}

}  // namespace

boost::asio::awaitable<core::Result<CredentialedResponse>> daemon_request_with_secrets(
    std::shared_ptr<SessionTransport> transport, DaemonRequest request) {
  // One bound covers the credentials (mint and lock waits included) as well as the send.
  const core::TimeSpan bound = request.timeout.value_or(transport->request_timeout());
  std::string method = request.method;
  std::string path = request.path;
  auto exchange = send_credentialed(transport, std::move(request));
  // The exchange is lazy, so nothing is sent until it is raced here; the deadline is fixed just
  // before it starts.
  auto answer = co_await within_bound(transport, bound, method, path, std::move(exchange));
  if (!answer) co_return core::fail(std::move(answer.error()));
  if (auto refused = classify_daemon_status(answer->response, method, path, answer->secrets)) {
    co_return core::fail(std::move(*refused));
  }
  co_return std::move(*answer);
}

boost::asio::awaitable<core::Result<DaemonResponse>> daemon_request(std::shared_ptr<SessionTransport> transport,
                                                                    DaemonRequest request) {
  auto answer = co_await daemon_request_with_secrets(std::move(transport), std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return std::move(answer->response);
}

boost::asio::awaitable<core::Result<std::uint16_t>> daemon_head(std::shared_ptr<SessionTransport> transport,
                                                                DaemonRequest request) {
  const core::TimeSpan bound = request.timeout.value_or(transport->request_timeout());
  std::string method = request.method;
  std::string path = request.path;
  // Zero means no 2xx head yet. The value is shared because the exchange may be dropped when the
  // timer wins, while this frame still needs it.
  auto head = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto exchange = open_head(transport, std::move(request), head);
  auto answered = co_await within_bound(transport, bound, std::move(method), std::move(path), std::move(exchange));
  // The head decided: a body that breaks off or outlasts the bound costs only its connection.
  if (const std::uint16_t status = head->load(std::memory_order_relaxed); !answered && status != 0) co_return status;
  co_return answered;
}

core::Error unreadable_body(std::string_view method, std::string_view path, const core::json::Fault& fault,
                            std::span<const std::string> secrets) {
  // Masked again because a decoder may word its own fault without using the reader's masking; the
  // debug text is masked the same way for the source.
  const std::string text = core::redact_secrets(fault.text(), secrets);
  return core::Error::from_wire(core::DaemonErrorKind::ProtocolError,
                                fmt::format("{} {} answered a body this client cannot read: {}; check /v1/schema for "
                                            "the daemon's protocol version",
                                            method, path, text))
      .with_source(core::text_source(text, core::redact_secrets(fault.debug(), secrets)));
}

}  // namespace tarnwick::app
