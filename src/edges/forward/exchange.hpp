// What one port-forward connection shares with the relay of each of its requests: the
// forward's settings, the exchange events it reports, the upgraded guest stream it leaves
// behind, and whether anything was answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "edges/http/client.hpp"

namespace tarnwick::edges::forward {

using tcp = boost::asio::ip::tcp;

// One port forward's settings; each connection holds its own copy.
struct ForwardSettings {
  std::string endpoint;  // the VM's proxy endpoint as the session holds it
  // Bounds the wait for the guest's response head (from sending, connecting included) and,
  // separately, each wait for a piece of its body.
  std::chrono::milliseconds response_timeout{std::chrono::seconds(300)};
  // The address this connection was accepted on (the Host check compares with it).
  tcp::endpoint local_address;
  std::uint16_t guest_port = 0;
};

// What a connection's relay reports per exchange.
struct Relayed {
  std::uint16_t status = 0;  // the guest's
  bool upgraded = false;     // 101 and the guest connection switched
  bool operator==(const Relayed&) const = default;
};
struct Refused {
  std::uint16_t status = 0;  // the local answer's
  std::string detail;        // the explanation the local client got
  bool operator==(const Refused&) const = default;
};
using ExchangeEvent = std::variant<Relayed, Refused>;

// The event channel of one connection: unbounded, so sending never waits; a relayed body
// keeps its own sender, so its event arrives even after the relay has returned.
class EventChannel {
 public:
  void send(ExchangeEvent event) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(event));
  }
  // Everything queued so far, in order.
  std::vector<ExchangeEvent> drain() {
    std::lock_guard lock(mutex_);
    std::vector<ExchangeEvent> out;
    out.swap(queued_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<ExchangeEvent> queued_;
};

// The guest side of a switched exchange, held from the relay's 101 until the connection
// server splices it.
class UpgradeSlot {
 public:
  void put(std::unique_ptr<http::Upgraded> stream) {
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
  }
  std::unique_ptr<http::Upgraded> take() {
    std::lock_guard lock(mutex_);
    return std::move(stream_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<http::Upgraded> stream_;
};

// What one connection task ends with.
struct ConnectionOutcome {
  std::vector<ExchangeEvent> events;  // in arrival order
  std::optional<core::Error> failure;
};

}  // namespace tarnwick::edges::forward
