/*
 * Lays out the identity handshake's prologue from fixed strings and the guest port.
 */
#include "edges/tunnel/prologue.hpp"

#include <algorithm>

#include "edges/noise/kk.hpp"

namespace tarnwick::edges::tunnel {

Prologue identity_prologue(std::uint16_t guest_port) {
  // The array is value-initialised, so bytes past the port stay zero; port 8080 (0x1F90) is
  // written as 0x1F then 0x90.
  Prologue p{};
  auto at = p.begin();
  auto put = [&at](std::string_view text) {
    at = std::copy(text.begin(), text.end(), at);
    *at++ = 0;
  };
  put("tarnwick-tunnel");
  put(noise::kProtocolName);
  put(kTunnelVersion);
  put(kTunnelRoute);
  *at++ = static_cast<std::uint8_t>(guest_port >> 8);
  *at = static_cast<std::uint8_t>(guest_port & 0xff);
  return p;
}

}  // namespace tarnwick::edges::tunnel
