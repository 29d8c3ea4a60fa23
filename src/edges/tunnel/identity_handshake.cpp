/*
 * Runs the initiator side of the Noise_KK identity handshake over an upgraded WebSocket. It sends
 * the first handshake message, gathers the daemon's binary reply while dropping text messages, and
 * verifies the reply against the prologue built from the guest port. It then splits out the
 * transport and sends the sealed ready text with it. A reply that is too long or fails to read
 * yields the same not_verified failure; socket faults and closes yield their own outcomes.
 */
#include "edges/tunnel/identity_handshake.hpp"

#include <vector>

#include <fmt/format.h>

namespace tarnwick::edges::tunnel {

namespace asio = boost::asio;

namespace {

// Every rejected reply reads alike, naming the version, route and guest port that the prologue
// binds.
ConnectionOutcome not_verified(std::uint16_t guest_port) {
  return failed(fmt::format(
      "the identity handshake reply did not verify against the pinned key and expected tunnel context "
      "(protocol {}, route {}, guest port {})",
      kTunnelVersion, kTunnelRoute, guest_port));
}

}  // namespace

asio::awaitable<Connection> identity_handshake(std::unique_ptr<ws::MessageSocket> socket, core::TunnelIdentity identity,
                                               std::uint16_t guest_port, noise::EphemeralSource ephemerals,
                                               std::shared_ptr<const noise::StaticKeys> statics) {
  auto prologue = identity_prologue(guest_port);
  // Without prepared statics, the keys are built here from the identity; a build fault surfaces
  // through hs.build_fault() below.
  if (!statics) statics = std::make_shared<const noise::StaticKeys>(identity.host_seed(), identity.vm_public_key());
  noise::Handshake hs(noise::Role::Initiator, prologue, std::move(statics), std::move(ephemerals));
  if (hs.build_fault() != nullptr) {
    co_return failed(fmt::format("could not build the identity initiator: {}", hs.build_fault()));
  }

  // One byte over the Noise maximum, so that a longer reply is seen without being processed.
  std::vector<std::uint8_t> buf(noise::kMaxMessage + 1);
  const std::uint8_t hello = 0x01;
  // The initiator's payload is the one byte, and the message is kept within kMaxMessage, so the
  // extra byte of buf stays unused here.
  auto first = hs.write_message(noise::Bytes(&hello, 1), std::span(buf).first(noise::kMaxMessage));
  if (!first.ok()) co_return failed(fmt::format("writing the identity handshake failed: {}", first.fault));
  auto sent = co_await socket->write(ws::MessageKind::Binary, std::span<const std::uint8_t>(buf.data(), first.size));
  if (!sent) co_return failed("the tunnel closed before the identity handshake could be sent");

  // Text messages (pongs and pings never surface) are dropped until a binary one arrives.
  std::size_t have = 0;
  bool text = false;
  for (;;) {
    // Pieces of a binary reply accumulate at buf plus have; if buf fills before the message ends,
    // the reply exceeds kMaxMessage+1 bytes and is rejected.
    if (have == buf.size()) co_return not_verified(guest_port);
    auto ev = co_await socket->read_some(std::span(buf).subspan(have));
    if (!ev) co_return failed(fmt::format("the tunnel failed mid-handshake: {}", ev.error().message()));
    if (ev->type == ws::ReadEvent::Type::Closed) co_return close_frame_outcome(ev->close);
    if (ev->type == ws::ReadEvent::Type::Ended) co_return failed("the tunnel closed mid-handshake with no close frame");
    text = ev->kind == ws::MessageKind::Text;
    // A text piece resets have to 0, discarding it; the loop stops only on the last piece of a
    // binary message.
    have = text ? 0 : have + ev->size;
    if (ev->message_done && !text) break;
  }
  // A reply that ended at exactly kMaxMessage+1 bytes is rejected as well.
  if (have > noise::kMaxMessage) co_return not_verified(guest_port);

  std::vector<std::uint8_t> announcement(noise::kMaxMessage);
  auto second = hs.read_message(std::span<const std::uint8_t>(buf.data(), have), announcement);
  if (!second.ok()) co_return not_verified(guest_port);
  // An empty announcement means the daemon does not mark its end; otherwise the low bit of its
  // first byte decides.
  bool marks_end = second.size > 0 && (announcement[0] & 1) != 0;

  const char* fault = nullptr;
  auto transport = hs.split(&fault);
  if (!transport) co_return failed(fmt::format("entering transport mode failed: {}", fault));
  auto ready = std::span(reinterpret_cast<const std::uint8_t*>(kReadyText.data()), kReadyText.size());
  // buf is no longer needed for the reply, so it is reused for the sealed confirmation.
  auto sealed = transport->seal(ready, buf);
  if (!sealed.ok()) co_return failed(fmt::format("confirming the tunnel session failed: {}", sealed.fault));
  auto confirmed = co_await socket->write(ws::MessageKind::Binary, std::span<const std::uint8_t>(buf.data(), sealed.size));
  if (!confirmed) {
    co_return failed(fmt::format("sending the tunnel confirmation failed: {}", confirmed.error().message()));
  }
  co_return ConnectedTunnel{std::move(socket), std::move(transport), marks_end};
}

}  // namespace tarnwick::edges::tunnel
