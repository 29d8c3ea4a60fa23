// How one tunnel connection ends, and what a connected one hands the pump.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "edges/noise/kk.hpp"
#include "edges/ws/websocket.hpp"

namespace tarnwick::edges::tunnel {

// The outcomes of one connection, as the serve loop counts them.
struct Clean {};
struct Refused {
  std::uint16_t code = 0;
  std::string detail;  // the close reason, possibly empty
};
struct Truncated {
  std::optional<std::uint16_t> code;  // 1000 when a normal close ended it
};
struct Unproven {};
struct Failed {
  core::Error error;
};
using ConnectionOutcome = std::variant<Clean, Refused, Truncated, Unproven, Failed>;

// A WebSocket upgraded to the guest port, ready for the pump.
struct ConnectedTunnel {
  std::unique_ptr<ws::MessageSocket> socket;
  // Present on a verified tunnel only.
  std::unique_ptr<noise::Transport> noise;
  // With noise: the daemon announced that it marks the end of its stream.
  bool daemon_marks_end = false;
  // The credentials the upgrade sent, masked in the daemon's close reason when it ends the
  // connection.
  std::vector<std::string> secrets{};
};

// Either the connection goes on, or it has ended already.
using Connection = std::variant<ConnectedTunnel, ConnectionOutcome>;

// The close rule: a close frame whose code is not 1000 refuses (its reason is the detail); a
// close with code 1000, or one without a frame, is clean.
ConnectionOutcome close_frame_outcome(const std::optional<ws::CloseFrame>& frame);

// Failed with an Unexpected error without wire kind, the kind of every tunnel failure.
ConnectionOutcome failed(std::string text);

// The outcome with `secrets` masked in a Refused detail, the daemon's own text; any other
// outcome unchanged.
ConnectionOutcome mask_close_reason(ConnectionOutcome outcome, std::span<const std::string> secrets);

}  // namespace tarnwick::edges::tunnel
