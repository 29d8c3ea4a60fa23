// The HTTP/1.1 client of every service call: plain and TLS connections pooled per origin,
// a connect time-out, a whole-request deadline, per-read idle limits, capped or streamed
// bodies and optional redirect following. Beast and OpenSSL stay behind this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/shared_bytes.hpp"

namespace tarnwick::edges::http {

namespace asio = boost::asio;
using core::Result;
using Duration = std::chrono::milliseconds;

// Header fields in the order they were added or received; a repeated name keeps every
// value. Names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of a name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Field>& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

// Whether the client may send a request again by itself after the server ended a pooled
// connection under it. A request is never sent again once any of its bytes went out unless
// the policy allows it: `ByMethod` allows it for the idempotent methods (GET, HEAD, PUT,
// DELETE, OPTIONS), `Never` for none (a caller that must know whether its request may
// have taken effect).
enum class Resend : std::uint8_t { ByMethod, Never };

struct Request {
  std::string method = "GET";
  // Absolute http:// or https:// URL, already percent-encoded.
  std::string url;
  Headers headers;
  // Read in place and shared, so that retries and redirects send the same bytes and a
  // caller's buffer reaches the socket without a copy.
  core::SharedBytes body;
  // The whole-request bound of this request (connect to last body byte); the client's
  // default when absent.
  std::optional<Duration> timeout;
  Resend resend = Resend::ByMethod;
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  // The URL that answered (differs from the request's after followed redirects).
  std::string url;
};

// Limits on collecting a whole body.
struct BodyLimits {
  // Largest body accepted; a larger announced Content-Length fails before any byte is read.
  std::optional<std::uint64_t> cap;
  // Longest wait for the next piece of the body.
  std::optional<Duration> idle;
};

// A response body pulled piece by piece. Dropping it closes the connection unless the body
// was read to its end (the connection then goes back to the pool).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body; nothing at the end. After an error or the end, the end.
  virtual asio::awaitable<Result<std::optional<std::string>>> next() = 0;
  // The rest of the body, at most `cap` bytes (checked against Content-Length first).
  virtual asio::awaitable<Result<std::string>> read_all(std::uint64_t cap) = 0;
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // Whether `next` answers without waiting on the network: more of the body, or its end,
  // has arrived already. Known only to a stream of a client that runs on the caller's
  // strand (asked there, between pulls); any other stream answers false.
  virtual bool at_hand() { return false; }
};

// A connection that switched protocols after a 101 answer, handed over whole: the bytes the
// server sent right behind its 101 head come first, then whatever the connection carries.
// One read and one write may be outstanding at once. Dropping it closes the connection.
class Upgraded {
 public:
  virtual ~Upgraded() = default;
  // Some bytes into `into` (never empty); 0 once the server has ended its side.
  // Failure: Unexpected with the connection's error text.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  // All of `bytes`. Failure: Unexpected with the connection's error text.
  virtual asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) = 0;
  // Ends the writing side; reading goes on.
  virtual asio::awaitable<Result<void>> shutdown_write() = 0;
};

struct StreamingResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::unique_ptr<BodyStream> body;
  std::string url;
  // Set on a 101 answer (whose body is empty): the switched connection, which never goes
  // back to the pool.
  std::unique_ptr<Upgraded> upgrade;
};

struct ClientOptions {
  Duration connect_timeout = std::chrono::seconds(10);
  // Whole-request bound of every request that names none; none means unbounded.
  std::optional<Duration> request_timeout;
  bool follow_redirects = false;
  int max_redirects = 10;
  std::optional<std::string> user_agent;
  // Idle connections kept per origin; one handed back beyond that is closed.
  std::size_t max_idle_per_origin = 8;
  // Exchanges, body pulls and switched connections run on the caller's own executor, not
  // on a strand of the connection's: no thread hand-off per exchange or piece. Only for a
  // caller that awaits each request, its body stream and its switched connection from one
  // strand of its own (at most one read and one write at once on a switched connection).
  bool on_caller_strand = false;
};

// What went wrong, for callers that word their own messages.
enum class Failure : std::uint8_t {
  InvalidRequest,  // bad URL, method or header
  Connect,         // resolution or TCP connection (its time-out included)
  Tls,             // handshake or certificate verification
  Timeout,         // the whole-request bound passed
  Idle,            // no data within the idle limit
  TooLarge,        // body over its cap
  Wire,            // the connection failed while sending or receiving
  Redirects,       // too many redirects, or one that cannot be followed
};
std::string_view name(Failure f) noexcept;

// The failure behind an error this client returned; nothing for other errors.
std::optional<Failure> failure_of(const core::Error& error) noexcept;

// Whether an error this client returned struck after the response head had arrived: while
// `send` collected the body, or while a stream was pulled. Callers that tell "no answer"
// from "a broken answer" ask this; false for every other error.
bool failed_after_head(const core::Error& error) noexcept;

class Client {
 public:
  static Result<std::shared_ptr<Client>> make(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and collects the whole answer, whatever its status. Failures are
  // errors of kind Retryable (connection, TLS, time-outs), Protocol (body over its cap) or
  // InvalidArg (a request that cannot be sent), each message the client's own text.
  asio::awaitable<Result<Response>> send(Request request, BodyLimits limits = {});

  // What bounds the wait for the response head in `open`: the idle limit as well as the
  // whole-request bound; the whole-request bound alone (for a caller that collects the
  // body itself and wants `send`'s timing); or `idle` counted from sending, connecting
  // included, with no whole-request bound at all (each body piece still waits at most
  // `idle`): a relay that passes a body on as it comes.
  enum class HeadWait : std::uint8_t { Idle, WholeRequest, FromSending };

  // Sends the request and answers once the response head has arrived; the body is then
  // pulled through the stream. Every wait for a piece of the body (and, unless `head` says
  // otherwise, for the head) is bounded by `idle`; the request's whole-request bound (or the
  // client's) also applies, to the pulls included, so a stream that may run indefinitely
  // comes from a client without one and a request that names none. Redirects are followed as
  // `send` follows them.
  asio::awaitable<Result<StreamingResponse>> open(Request request, Duration idle, HeadWait head = HeadWait::Idle);

  const ClientOptions& options() const noexcept;

  // Number of TCP connections this client has opened (tests observe pooling with it).
  std::uint64_t connections_opened() const noexcept;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Entries of TARNWICK_CONNECT_TO ("host:port=addr:port", comma-separated): a connection to
// host:port is made to addr:port; URL, Host, SNI and certificate checks stay unchanged.
struct ConnectOverride {
  std::string host;  // lower case, without brackets
  std::uint16_t port = 0;
  std::string addr;  // without brackets
  std::uint16_t addr_port = 0;
};
Result<std::vector<ConnectOverride>> parse_connect_to(std::string_view text);

}  // namespace tarnwick::edges::http
