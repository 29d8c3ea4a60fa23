// The one road of every guest-daemon call: credentials from the session (bearer token and,
// on a proxied session, the endpoint-proxy token), one deadline over the whole exchange
// (lock waits and the mint included), the backend, and the status classified into an
// error. Nothing here retries.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/ports/daemon_backend.hpp"
#include "app/session/transport.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace tarnwick::app {

// True when now plus the bound would not fit the clock's reading: such a wait has no
// deadline (it is decades away).
bool deadline_overflows(core::TimeSpan now, core::TimeSpan bound) noexcept;

// Set by a caller, in this spelling, to change the bearer credential of one request; never
// sent. "none": no "Authorization" at all; any other value: that value as the bearer.
inline constexpr std::string_view kTokenIntentHeader = "x-tarnwick-core-token-intent";

// Which bearer credential a request carries.
struct TokenIntent {
  bool no_credential = false;
  std::optional<std::string> bearer;  // in place of the agent token
};

// The credential pairs: on a proxied session the minted headers with the session's
// "X-aws-proxy-port" (for every intent, "none" included), then "Authorization" unless the
// intent is "none". A mint failure is the cache's error.
boost::asio::awaitable<core::Result<HeaderPairs>> auth_headers(std::shared_ptr<SessionTransport> transport,
                                                               TokenIntent intent);

// The secret values among credential pairs, which no message may quote back: the token of
// an "Authorization: Bearer {}" pair and every other value but the proxy port's.
std::vector<std::string> credential_secrets(const HeaderPairs& credentials);

// An answer with the secret values its request carried (`credential_secrets` of the pairs
// sent), so that a message quoting the answer can mask them.
struct CredentialedResponse {
  DaemonResponse response;
  std::vector<std::string> secrets;
};

// The exchange without its deadline: intent read (any case) and removed (its lowercase
// spelling only), credential pairs first, the session's request timeout when the request
// names none; any status answered.
boost::asio::awaitable<core::Result<DaemonResponse>> send_with_token_intent(std::shared_ptr<SessionTransport> transport,
                                                                            DaemonRequest request);

// Nothing for a 2xx answer, else the error its status fixes, with at most 512 bytes of the
// body (decoded lossily, trimmed) in "{method} {path} -> {status}: {body}". A daemon may
// quote the request's headers in its refusal, so the `secrets` the request carried are
// masked first, as `core::quote_body_head` does.
std::optional<core::Error> classify_daemon_status(const DaemonResponse& response, std::string_view method,
                                                  std::string_view path, std::span<const std::string> secrets);

// A 2xx answer, or the error: Retryable/Transport "... exceeded its request timeout
// (including proxy authentication)" when the request's bound (else the session's) passes
// first, the exchange's own failure, or the status's error.
boost::asio::awaitable<core::Result<DaemonResponse>> daemon_request(std::shared_ptr<SessionTransport> transport,
                                                                    DaemonRequest request);

// `daemon_request`, keeping the secrets the request carried with its answer.
boost::asio::awaitable<core::Result<CredentialedResponse>> daemon_request_with_secrets(
    std::shared_ptr<SessionTransport> transport, DaemonRequest request);

// `daemon_request` answered at its head: the 2xx status, or the same errors. A 2xx body is
// read to its end and dropped, never collected, so that its connection goes back to the pool
// and a body of any size is no error; one that breaks off or outlasts the bound still answers
// the status (its connection is closed instead).
boost::asio::awaitable<core::Result<std::uint16_t>> daemon_head(std::shared_ptr<SessionTransport> transport,
                                                                DaemonRequest request);

// Protocol/ProtocolError "{method} {path} answered a body this client cannot read: {fault};
// check /v1/schema for the daemon's protocol version", the fault as its source. The reader
// masked the request's `secrets` in the values it quoted; they are masked once more in the
// whole text, for a fault a record's decoder worded itself.
core::Error unreadable_body(std::string_view method, std::string_view path, const core::json::Fault& fault,
                            std::span<const std::string> secrets);

// The 2xx body of an answer read whole as record T (through its `decode`), nothing but white
// space after it, or `unreadable_body`. The reader is given the secrets the request carried,
// so a value its fault quotes is masked before it is clipped: the road reads every record
// here, and no decoder sees a body without them.
template <class T>
core::Result<T> read_daemon_record(const CredentialedResponse& answer, std::string_view method, std::string_view path) {
  core::json::Reader r(answer.response.body, core::json::ReaderOptions{.secrets = answer.secrets});
  T out{};
  if (decode(r, out) && r.finish()) return out;
  return core::fail(unreadable_body(method, path, r.fault(), answer.secrets));
}

// `daemon_request`, then the 2xx body read as record T (`read_daemon_record`).
template <class T>
boost::asio::awaitable<core::Result<T>> daemon_json(std::shared_ptr<SessionTransport> transport,
                                                    DaemonRequest request) {
  std::string method = request.method;
  std::string path = request.path;
  auto answer = co_await daemon_request_with_secrets(std::move(transport), std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return read_daemon_record<T>(*answer, method, path);
}

}  // namespace tarnwick::app
