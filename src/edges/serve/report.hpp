// What a stopped serve loop reports: why it stopped accepting and each connection that did
// not end clean.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick::edges::serve {

using tcp = boost::asio::ip::tcp;

// How a serve loop stopped accepting. `reason` is set for ListenerFailed only.
struct LoopEnd {
  enum class Kind : std::uint8_t { Stopped, Limit, ListenerFailed };
  Kind kind = Kind::Stopped;
  std::string reason;

  // "stopped", "limit", or "listener-failed: {reason}".
  std::string text() const;
  bool operator==(const LoopEnd&) const = default;
};

// The kinds of a connection that did not end clean, by index.
inline constexpr std::uint8_t kEndRefused = 0;
inline constexpr std::uint8_t kEndTruncated = 1;
inline constexpr std::uint8_t kEndUnproven = 2;
inline constexpr std::uint8_t kEndFailed = 3;
// "refused", "truncated", "unproven", "failed"; "unknown" past them.
std::string_view connection_end_kind_name(std::uint8_t kind);

struct ConnectionEnd {
  std::string detail;                 // the daemon's reason, the forwarder's explanation, or the error
  tcp::endpoint peer;                 // the local client, as accepted
  std::optional<std::uint16_t> code;  // the close code or HTTP status, when the end carried one
  std::uint8_t kind = kEndFailed;
  bool operator==(const ConnectionEnd&) const = default;
};

struct TunnelReport {
  std::uint32_t served = 0;
  std::uint32_t refused = 0;
  std::uint32_t truncated = 0;
  std::uint32_t unproven = 0;
  std::uint64_t proxy_token_mints = 0;
  LoopEnd stopped;
  std::vector<ConnectionEnd> ended;
  bool operator==(const TunnelReport&) const = default;
};

struct PortForwardReport {
  std::uint32_t served = 0;
  std::uint32_t refused = 0;
  std::uint32_t upgrades = 0;
  std::uint64_t proxy_token_mints = 0;
  LoopEnd stopped;
  std::vector<ConnectionEnd> ended;
  bool operator==(const PortForwardReport&) const = default;
};

// The detail of a connection aborted by its loop's cut.
inline constexpr std::string_view kCutDetail = "the connection was cut when its loop stopped";

// The detail of a connection whose task threw: "the connection's task ended abnormally: task
// {id} panicked with message {quoted what()}", or "... task {id} panicked" without a message.
std::string abnormal_end_detail(std::uint64_t task_id, std::exception_ptr failure);

// An accept failure that belongs to the pending connection, not to the listener: Linux's
// accept() hands a connection's own network errors to the caller (accept(2)). Accepting again
// is right for these; anything else (EMFILE among them) ends the loop.
bool accept_error_is_the_connections(const boost::system::error_code& ec);

// "the local listener stopped accepting: {reason}".
LoopEnd listener_failed(const boost::system::error_code& ec);

}  // namespace tarnwick::edges::serve
