// The HTTP/1.1 server of one local port-forward connection: requests one at a time with
// keep-alive, each head within 5 s and within 65,536 bytes, each answered through a handler;
// after a 101 answer it stops and hands the connection back with the bytes it had read but
// not parsed. Beast stays in http_server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/ports/clock.hpp"
#include "core/error.hpp"
#include "edges/http/client.hpp"

namespace tarnwick::edges::forward {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::size_t kServerBuffer = 65536;
inline constexpr core::TimeSpan kHeadTimeout{5, 0};

// How reading a whole request body went.
struct BodyRead {
  enum class Kind : std::uint8_t { Complete, TooLarge, Malformed, TimedOut };
  Kind kind = Kind::Complete;
  std::string body;  // Complete: the data bytes, trailers dropped
};

// The body of the request being handled; read at most once, or not at all.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the whole body: more than `cap` data bytes is TooLarge, a body not complete within
  // `within` of the start is TimedOut, any other failure Malformed.
  virtual asio::awaitable<BodyRead> read_all(std::uint64_t cap, core::TimeSpan within) = 0;
};

struct LocalRequest {
  std::string method;
  std::string target;  // as the request line carries it
  http::Headers headers;
  std::shared_ptr<RequestBody> body;
};

// A relayed body, passed on piece by piece as it comes. A failure cuts the response.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next piece; nothing at the end.
  virtual asio::awaitable<core::Result<std::optional<std::string>>> next() = 0;
  // Whether `next` answers without waiting (the next piece, or the end, has arrived), so
  // that it can leave together with what goes before it.
  virtual bool at_hand() { return false; }
};

struct LocalResponse {
  std::uint16_t status = 200;
  http::Headers headers;
  std::string text;                     // a fixed body (when `stream` is empty)
  std::unique_ptr<ResponseBody> stream;  // a relayed body
};

using RequestHandler = std::function<asio::awaitable<core::Result<LocalResponse>>(LocalRequest)>;

// How the server ended.
struct ServedConnection {
  tcp::socket socket;
  // Read from the client but not parsed: what it sent after the last request parsed.
  std::string leftover;
  enum class End : std::uint8_t {
    Closed,     // the client ended, or an answer closed the connection
    Switched,   // a 101 was answered: the socket is the new protocol's
    HeadTimeout,  // no complete request head within 5 s
    Failed,     // anything else; `failure` says what
  };
  End end = End::Closed;
  std::string failure;  // the server's own one-line text, for HeadTimeout and Failed
};

// The server's text when no complete request head arrived in time.
inline constexpr std::string_view kHeadTimeoutText = "no complete request head arrived within 5 s";
// The server's text when a handler returned an error (the connection is closed unanswered).
inline constexpr std::string_view kHandlerFailedText = "the request handler failed";

// Serves `socket` until it ends; never throws for I/O (a cut, being a cancellation, does).
// The 5 s limits are measured on `clock`.
asio::awaitable<ServedConnection> serve_http(tcp::socket socket, RequestHandler handler,
                                             std::shared_ptr<const app::ClockPort> clock);

}  // namespace tarnwick::edges::forward
