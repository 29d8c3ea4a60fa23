#include "edges/tunnel/pump.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/continued.hpp"
#include "core/async/first_of.hpp"
#include "edges/system/sockets.hpp"

namespace tarnwick::edges::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {


// The local connection and the buffers, shared with the reads: a cancelled WebSocket read
// would break the stream, so neither read is ever abandoned while the connection lives, and
// one may still be in flight (and be told to stop) after the relay has returned.
// The buffers are left uninitialised: every byte is written before it is read, and clearing
// 192 KiB per connection is time the connection waits for.
struct Relay {
  Relay(tcp::socket socket, bool verified)
      : local(std::move(socket)),
        read_bytes(new std::uint8_t[verified ? kVerifiedChunk : kPlainChunk]),
        incoming_bytes(new std::uint8_t[noise::kMaxMessage]),
        seal_bytes(new std::uint8_t[noise::kMaxMessage]),
        read(read_bytes.get(), verified ? kVerifiedChunk : kPlainChunk),
        incoming(incoming_bytes.get(), noise::kMaxMessage),
        seal(seal_bytes.get(), noise::kMaxMessage) {}
  tcp::socket local;
  EndOnDrop ends{local};  // a connection cut in mid-relay ends for its client too
  std::unique_ptr<std::uint8_t[]> read_bytes;
  std::unique_ptr<std::uint8_t[]> incoming_bytes;
  std::unique_ptr<std::uint8_t[]> seal_bytes;
  std::span<std::uint8_t> read;      // one local read
  std::span<std::uint8_t> incoming;  // a piece of a daemon message; a whole frame on a verified tunnel
  std::span<std::uint8_t> seal;      // seals outgoing chunks and opens incoming frames
  std::size_t gathered = 0;          // verified: bytes of the current frame so far
};

using LocalRead = std::pair<error_code, std::size_t>;

asio::awaitable<LocalRead> read_local(std::shared_ptr<Relay> relay) {
  error_code ec;
  auto n = co_await relay->local.async_read_some(asio::buffer(relay->read.data(), relay->read.size()),
                                                 asio::redirect_error(core::continued, ec));
  co_return LocalRead{ec, n};
}

// The socket object is only touched before the read suspends (the read keeps the connection's
// state itself); `relay` keeps the buffer it reads into.
asio::awaitable<core::Result<ws::ReadEvent>> read_piece(ws::MessageSocket* socket,
                                                        [[maybe_unused]] std::shared_ptr<Relay> relay,
                                                        std::span<std::uint8_t> into) {
  co_return co_await socket->read_some(into);
}

// A WebSocket read that threw reads as a failed one.
core::Result<ws::ReadEvent> take_piece(core::Ended<core::Result<ws::ReadEvent>> ended) {
  if (ended.index() == 0) return std::move(std::get<0>(ended));
  return core::fail(core::Error::make(core::ErrorKind::Unexpected, "the read ended abnormally"));
}

// Writes a whole daemon piece to the local client; false when the client went away.
asio::awaitable<bool> to_local(tcp::socket* local, std::span<const std::uint8_t> bytes) {
  error_code ec;
  co_await asio::async_write(*local, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(core::continued, ec));
  co_return !ec;
}

// How the WebSocket's end (without a close, a failed read or a failed send) reads.
ConnectionOutcome stream_ended(bool verified, bool marks_end) {
  if (!verified) return Clean{};
  if (marks_end) return Truncated{};
  return Unproven{};
}

ConnectionOutcome closed_by_daemon(const std::optional<ws::CloseFrame>& frame, bool verified, bool marks_end) {
  auto outcome = close_frame_outcome(frame);
  if (std::holds_alternative<Refused>(outcome) || !verified) return outcome;
  if (marks_end) return Truncated{frame ? std::optional<std::uint16_t>(1000) : std::nullopt};
  return Unproven{};
}

bool resets_local(const ConnectionOutcome& outcome) {
  return std::holds_alternative<Refused>(outcome) || std::holds_alternative<Truncated>(outcome) ||
         std::holds_alternative<Failed>(outcome);
}

// The end of every connection: a verified tunnel's cut or failed end resets the local side,
// any other ends its stream. Either is seen by the client at once, even while a child of fork()
// holds a copy of the socket.
ConnectionOutcome finish(tcp::socket& local, ConnectionOutcome outcome, bool verified) {
  if (verified && resets_local(outcome)) {
    auto ec = reset_for_all(local);
    if (ec) outcome = failed(fmt::format("could not reset the local tunnel connection: {}", ec.message()));
    return outcome;
  }
  end_for_all(local);
  return outcome;
}

}  // namespace

core::Result<std::size_t> seal_chunk(noise::Transport* noise, std::span<const std::uint8_t> plain,
                                     std::span<std::uint8_t> seal) {
  if (!noise) return std::size_t{0};
  if (plain.size() > noise::kMaxPlaintext || seal.size() < plain.size() + noise::kTagSize) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        "encrypting a tunnel chunk failed: the chunk does not fit one Noise message"));
  }
  auto step = noise->seal(plain, seal.first(plain.size() + noise::kTagSize));
  if (!step.ok()) {
    return core::fail(
        core::Error::make(core::ErrorKind::Unexpected, fmt::format("encrypting a tunnel chunk failed: {}", step.fault)));
  }
  return step.size;
}

asio::awaitable<void> close_tunnel(ws::MessageSocket* socket, noise::Transport* noise, std::span<std::uint8_t> seal) {
  if (noise) {
    auto sealed = seal_chunk(noise, {}, seal);
    if (sealed) std::ignore = co_await socket->write(ws::MessageKind::Binary, seal.first(*sealed));
  }
  std::ignore = co_await socket->close(std::nullopt);
}

asio::awaitable<ConnectionOutcome> relay_tunnel(tcp::socket local_socket, ConnectedTunnel tunnel, bool verified) {
  auto relay = std::make_shared<Relay>(std::move(local_socket), verified);
  auto& local = relay->local;
  auto* socket = tunnel.socket.get();
  auto* noise = verified ? tunnel.noise.get() : nullptr;
  const bool marks_end = tunnel.daemon_marks_end;
  if (verified && !noise) co_return finish(local, failed("a verified tunnel has no transport state"), verified);

  // Slot 0 the local read, slot 1 the WebSocket's; each is started again once taken.
  core::FirstOf<LocalRead, core::Result<ws::ReadEvent>> reads(co_await asio::this_coro::executor);
  std::optional<ConnectionOutcome> outcome;
  while (!outcome) {
    if (!reads.armed<0>()) reads.start<0>(read_local(relay));
    if (!reads.armed<1>()) {
      std::span<std::uint8_t> into(relay->incoming);
      if (verified) into = into.subspan(relay->gathered);
      reads.start<1>(read_piece(socket, relay, into));
    }
    // One event per pass; when both reads are in, either may go first.
    const auto which = co_await reads.next(core::FirstPick::at_random);

    if (which == 0) {
      auto local_read = core::value_of<LocalRead>(reads.take<0>());
      auto [ec, n] = local_read;
      if (ec == asio::error::eof) {
        co_await close_tunnel(socket, noise, relay->seal);
        outcome = Clean{};
      } else if (ec) {
        outcome = failed(fmt::format("reading the local connection failed: {}", ec.message()));
      } else {
        std::span<const std::uint8_t> frame(relay->read.data(), n);
        if (verified) {
          auto sealed = seal_chunk(noise, frame, relay->seal);
          if (!sealed) {
            outcome = Failed{sealed.error()};
            continue;
          }
          frame = std::span<const std::uint8_t>(relay->seal.data(), *sealed);
        }
        auto sent = co_await socket->write(ws::MessageKind::Binary, frame);
        if (!sent) outcome = stream_ended(verified, marks_end);
      }
      continue;
    }

    auto ws_read = take_piece(reads.take<1>());
    if (!ws_read) {
      outcome = stream_ended(verified, marks_end);
      continue;
    }
    const auto& ev = *ws_read;
    if (ev.type == ws::ReadEvent::Type::Ended) {
      outcome = stream_ended(verified, marks_end);
      continue;
    }
    if (ev.type == ws::ReadEvent::Type::Closed) {
      outcome = closed_by_daemon(ev.close, verified, marks_end);
      continue;
    }
    if (!verified) {
      // Relayed as it arrives: a long message is never gathered whole.
      bool written = co_await to_local(&local, std::span<const std::uint8_t>(relay->incoming.data(), ev.size));
      if (!written) {
        if (ev.kind == ws::MessageKind::Binary) co_await close_tunnel(socket, nullptr, relay->seal);
        outcome = Clean{};
      }
      continue;
    }
    if (ev.kind == ws::MessageKind::Text) {
      outcome = failed("a verified tunnel received a text frame, which cannot be a Noise message");
      continue;
    }
    relay->gathered += ev.size;
    if (!ev.message_done) {
      // A frame that fills the whole buffer and goes on is past the Noise limit: stop reading.
      if (relay->gathered >= relay->incoming.size()) {
        outcome = failed(fmt::format("a tunnel frame did not authenticate: the frame is longer than {} bytes",
                                     noise::kMaxMessage));
      }
      continue;
    }
    auto size = std::exchange(relay->gathered, 0);
    if (size < noise::kTagSize) {
      outcome = failed("a tunnel frame did not authenticate: the frame is shorter than its tag");
      continue;
    }
    std::span<const std::uint8_t> sealed(relay->incoming.data(), size);
    auto opened = noise->open(sealed, relay->seal.first(size - noise::kTagSize));
    if (!opened.ok()) {
      outcome = failed(fmt::format("a tunnel frame did not authenticate: {}", opened.fault));
      continue;
    }
    if (opened.size == 0) {
      // The daemon's end-of-stream marker: its stream is proved complete.
      std::ignore = co_await socket->close(std::nullopt);
      outcome = Clean{};
      continue;
    }
    bool written = co_await to_local(&local, std::span<const std::uint8_t>(relay->seal.data(), opened.size));
    if (!written) {
      co_await close_tunnel(socket, noise, relay->seal);
      outcome = Clean{};
    }
  }

  auto result = finish(local, mask_close_reason(std::move(*outcome), tunnel.secrets), verified);
  // Dropping the socket closes its connection, which ends a read still in flight; the relay
  // it holds keeps the buffer it reads into.
  tunnel.socket.reset();
  co_return result;
}

asio::awaitable<ConnectionOutcome> serve_tunnel_connection(tcp::socket local, std::shared_ptr<const TunnelTarget> target) {
  const bool verified = target->identity.has_value();
  EndOnDrop ends(local);  // a cut while connecting
  auto connection = co_await connect_tunnel(target);
  target.reset();
  if (auto* ended = std::get_if<ConnectionOutcome>(&connection)) co_return finish(local, std::move(*ended), verified);
  co_return co_await relay_tunnel(std::move(local), std::move(std::get<ConnectedTunnel>(connection)), verified);
}

}  // namespace tarnwick::edges::tunnel
