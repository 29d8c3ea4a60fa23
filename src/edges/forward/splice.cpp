/*
 * Joins the switched local socket and the guest's upgraded stream with two coroutines, one per
 * direction, sharing one Splice object. Each direction turns its failure into text rather than
 * throwing, and `splice` collects both through FirstOf in the order they end. The first failure
 * cancels the other direction, whose later error is ignored. Once both have ended, the local
 * socket is closed and the guest stream dropped.
 */
#include "edges/forward/splice.hpp"

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/first_of.hpp"
#include "edges/http/write_now.hpp"
#include "edges/system/sockets.hpp"

namespace tarnwick::edges::forward {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// `ends` is declared after `local`, so it is built after the socket it refers to and destroyed
// before it.
struct Splice {
  Splice(tcp::socket s, std::unique_ptr<http::Upgraded> g) : local(std::move(s)), guest(std::move(g)) {}
  tcp::socket local;
  EndOnDrop ends{local};
  std::unique_ptr<http::Upgraded> guest;
};

// How a direction ended: at its end, or with the failure's own text.
using DirectionEnd = std::optional<std::string>;

asio::awaitable<DirectionEnd> local_to_guest(std::shared_ptr<Splice> s, std::string leftover) {
  try {
    // Leftover bytes go out before any new read, so data the client pipelined behind its switching
    // request reaches the guest in order.
    if (!leftover.empty()) {
      auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size());
      auto sent = co_await s->guest->write(bytes);
      if (!sent) throw std::runtime_error(sent.error().message());
      // Frees the leftover's storage for the rest of a possibly long splice.
      std::string().swap(leftover);
    }
    std::array<std::uint8_t, kSpliceBuffer> buffer;
    for (;;) {
      error_code ec;
      auto n = co_await s->local.async_read_some(asio::buffer(buffer), asio::redirect_error(kAwait, ec));
      // The client's end only half-closes the guest; the guest-to-local direction keeps running.
      if (ec == asio::error::eof) {
        auto shut = co_await s->guest->shutdown_write();
        if (!shut) throw std::runtime_error(shut.error().message());
        break;
      }
      // Any other error, including operation_aborted after cancellation, becomes this direction's
      // end text.
      if (ec) throw std::runtime_error(ec.message());
      auto sent = co_await s->guest->write(std::span<const std::uint8_t>(buffer.data(), n));
      if (!sent) throw std::runtime_error(sent.error().message());
    }
  } catch (const std::exception& e) {
    // Returned as a value so FirstOf sees an ordinary result.
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<DirectionEnd> guest_to_local(std::shared_ptr<Splice> s) {
  try {
    std::array<std::uint8_t, kSpliceBuffer> buffer;
    for (;;) {
      auto n = co_await s->guest->read_some(buffer);
      if (!n) throw std::runtime_error(n.error().message());
      // A zero-byte read is the guest's end. `not_connected` is tolerated because the client may
      // already be gone.
      if (*n == 0) {
        error_code ec;
        s->local.shutdown(tcp::socket::shutdown_send, ec);
        if (ec && ec != asio::error::not_connected) throw std::runtime_error(ec.message());
        break;
      }
      auto ec = co_await http::write_now(s->local, asio::buffer(buffer.data(), *n));
      if (ec) throw std::runtime_error(ec.message());
    }
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

// A direction that threw (one stopped before it started) ended with what it threw.
DirectionEnd ended_with(core::Ended<DirectionEnd> ended) {
  try {
    return core::value_of<DirectionEnd>(std::move(ended));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

asio::awaitable<core::Result<void>> splice(tcp::socket local, std::string leftover, std::unique_ptr<http::Upgraded> guest) {
  // Shared so the streams stay alive while either direction's frame still uses them, even when
  // `splice` leaves through an exception.
  auto s = std::make_shared<Splice>(std::move(local), std::move(guest));
  core::FirstOf<DirectionEnd, DirectionEnd> directions(co_await asio::this_coro::executor);
  directions.start<0>(local_to_guest(s, std::move(leftover)));
  directions.start<1>(guest_to_local(s));
  // Both directions run to their ends. The first failure ends the splice at once: the other
  // direction is stopped, and what it hits afterwards is that failure's echo.
  std::optional<core::Error> failure;
  try {
    // Two iterations, one per direction; `running` counts the directions not yet taken.
    for (int running = 2; running > 0; --running) {
      const auto which = co_await directions.next(core::FirstPick::earliest);
      auto text = ended_with(which == 0 ? directions.take<0>() : directions.take<1>());
      // Clean ends and every failure after the first are ignored. For example, if the local read
      // fails with a reset, the guest direction is cancelled, and its operation_aborted is not
      // reported.
      if (!text || failure) continue;
      failure = core::Error::make(core::ErrorKind::Unexpected,
                                  fmt::format("the upgraded connection ended abnormally: {}", *text));
      if (which == 0) {
        directions.cancel<1>();
      } else {
        directions.cancel<0>();
      }
    }
  } catch (...) {
    // Cut: both directions stop at once (dropping them cancels both); the streams close when
    // the last of them is done.
    end_for_all(s->local);
    throw;
  }
  // The local socket closes before the guest stream is dropped, so both are closed before the
  // result is returned.
  end_for_all(s->local);
  s->guest.reset();
  if (failure) co_return core::fail(std::move(*failure));
  co_return core::Result<void>{};
}

}  // namespace tarnwick::edges::forward
