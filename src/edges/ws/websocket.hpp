// The WebSocket client of the tunnels: plain or over TLS, each data message readable in
// pieces so that none is ever held whole. Beast stays in websocket.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "edges/http/client.hpp"
#include "edges/http/url.hpp"

namespace tarnwick::edges::ws {

namespace asio = boost::asio;
using core::Result;

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

enum class MessageKind : std::uint8_t { Text, Binary };

// What one read gives: a piece of a data message, the peer's close, or the end of the
// connection without a close.
struct ReadEvent {
  enum class Type : std::uint8_t { Data, Closed, Ended };
  Type type = Type::Data;
  MessageKind kind = MessageKind::Binary;  // Data: the message's kind
  std::size_t size = 0;                    // Data: bytes written into the caller's buffer
  bool message_done = false;               // Data: this piece ends its message
  std::optional<CloseFrame> close;         // Closed: the frame's code and reason; none for an empty close
};

// An upgraded connection. One read and one write may be outstanding at once; pings are
// answered inside. Dropping it closes the connection at once (no close frame).
class MessageSocket {
 public:
  virtual ~MessageSocket() = default;
  // The next piece of the current or next data message into `into` (never empty). A close
  // frame that arrived is Closed even when the connection failed while it was being answered.
  // Failure: Unexpected with the client's description.
  virtual asio::awaitable<Result<ReadEvent>> read_some(std::span<std::uint8_t> into) = 0;
  // Sends one whole message as exactly one frame.
  virtual asio::awaitable<Result<void>> write(MessageKind kind, std::span<const std::uint8_t> data) = 0;
  // Sends a close frame (none: an empty one), waits at most 30 s for the peer's, and ends
  // the connection.
  virtual asio::awaitable<Result<void>> close(std::optional<CloseFrame> frame) = 0;
};

// The TLS client settings that "wss" connections share. Building them reads the trust store
// (tens of milliseconds), so an owner of many connections builds them once.
class TlsContext;
// Failure: Unexpected, the TLS library's reason.
Result<std::shared_ptr<TlsContext>> make_tls_context();

// A "ws://" or "wss://" URL the client accepts. Failure: InvalidArg, the reason alone. A URL
// without a host passes here and fails to connect.
Result<http::detail::Target> parse_url(std::string_view url);

// Resolves the host (TARNWICK_CONNECT_TO applies), connects, adds TLS for "wss" (with `tls`,
// or settings made for this connection alone) and upgrades with a GET of the target's path and
// query, adding `headers` to the standard upgrade fields. A 101 is accepted with or without
// an echoed subprotocol. No time limit: the caller drops the operation to end it.
// Failure: Unexpected, the client's description (any answer other than the upgrade names
// its status).
asio::awaitable<Result<std::unique_ptr<MessageSocket>>> connect(http::detail::Target target, http::Headers headers,
                                                                std::shared_ptr<TlsContext> tls = nullptr);

}  // namespace tarnwick::edges::ws
