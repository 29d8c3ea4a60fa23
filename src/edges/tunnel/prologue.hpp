// The prologue a verified tunnel's handshake binds: free of <expected>, so the Noise fuzz
// target can build it with clang 14.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::edges::tunnel {

inline constexpr std::size_t kPrologueSize = 62;
using Prologue = std::array<std::uint8_t, kPrologueSize>;
inline constexpr std::string_view kTunnelVersion = "2";
inline constexpr std::string_view kTunnelRoute = "/v1/tcp";

// "tarnwick-tunnel" 0 protocol-name 0 "2" 0 "/v1/tcp" 0 and the guest port big-endian.
Prologue identity_prologue(std::uint16_t guest_port);

}  // namespace tarnwick::edges::tunnel
