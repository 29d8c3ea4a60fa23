#include "edges/forward/splice.hpp"

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/stop.hpp"
#include "edges/http/write_now.hpp"

namespace tarnwick::edges::forward {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// Touched on the connection's strand only.
struct Direction {
  asio::cancellation_signal signal;
  bool started = false;
  bool done = false;
};

struct Splice {
  Splice(tcp::socket s, std::unique_ptr<http::Upgraded> g) : local(std::move(s)), guest(std::move(g)) {}
  tcp::socket local;
  std::unique_ptr<http::Upgraded> guest;
  std::optional<core::Error> failure;
  bool stopping = false;
  int running = 2;
  std::array<Direction, 2> directions;
  core::StopSignal finished;

  // Cancels every direction but `except` (the caller itself, which is not suspended).
  void stop_all(std::size_t except = 2) {
    if (stopping) return;
    stopping = true;
    for (std::size_t i = 0; i < directions.size(); ++i) {
      auto& d = directions[i];
      if (i != except && d.started && !d.done) d.signal.emit(asio::cancellation_type::terminal);
    }
  }
  // The first failure ends the splice at once; what the other direction hits afterwards is its echo.
  void fail(std::size_t index, std::string text) {
    if (!stopping && !failure) {
      failure = core::Error::make(core::ErrorKind::Unexpected,
                                  fmt::format("the upgraded connection ended abnormally: {}", text));
    }
    stop_all(index);
  }
  void end_of(std::size_t index) {
    directions[index].done = true;
    if (--running == 0) finished.trigger();
  }
};

asio::awaitable<void> local_to_guest(std::shared_ptr<Splice> s, std::string leftover) {
  auto& self = s->directions[0];
  if (s->stopping) {
    s->end_of(0);
    co_return;
  }
  self.started = true;
  try {
    if (!leftover.empty()) {
      auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size());
      auto sent = co_await s->guest->write(bytes);
      if (!sent) throw std::runtime_error(sent.error().message());
      std::string().swap(leftover);
    }
    std::array<std::uint8_t, kSpliceBuffer> buffer;
    for (;;) {
      error_code ec;
      auto n = co_await s->local.async_read_some(asio::buffer(buffer), asio::redirect_error(kAwait, ec));
      if (ec == asio::error::eof) {
        auto shut = co_await s->guest->shutdown_write();
        if (!shut) throw std::runtime_error(shut.error().message());
        break;
      }
      if (ec) throw std::runtime_error(ec.message());
      auto sent = co_await s->guest->write(std::span<const std::uint8_t>(buffer.data(), n));
      if (!sent) throw std::runtime_error(sent.error().message());
    }
  } catch (const std::exception& e) {
    s->fail(0, e.what());
  }
  s->end_of(0);
}

asio::awaitable<void> guest_to_local(std::shared_ptr<Splice> s) {
  auto& self = s->directions[1];
  if (s->stopping) {
    s->end_of(1);
    co_return;
  }
  self.started = true;
  try {
    std::array<std::uint8_t, kSpliceBuffer> buffer;
    for (;;) {
      auto n = co_await s->guest->read_some(buffer);
      if (!n) throw std::runtime_error(n.error().message());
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
    s->fail(1, e.what());
  }
  s->end_of(1);
}

}  // namespace

asio::awaitable<core::Result<void>> splice(tcp::socket local, std::string leftover, std::unique_ptr<http::Upgraded> guest) {
  auto strand = co_await asio::this_coro::executor;
  auto s = std::make_shared<Splice>(std::move(local), std::move(guest));
  auto up = local_to_guest(s, std::move(leftover));
  auto down = guest_to_local(s);
  // The completions keep the state (and the signals in it) until each direction's frame is gone.
  auto keep_up = [s](std::exception_ptr) {};
  auto keep_down = [s](std::exception_ptr) {};
  asio::co_spawn(strand, std::move(up), asio::bind_cancellation_slot(s->directions[0].signal.slot(), std::move(keep_up)));
  asio::co_spawn(strand, std::move(down),
                 asio::bind_cancellation_slot(s->directions[1].signal.slot(), std::move(keep_down)));
  try {
    co_await s->finished.async_wait(kAwait);
  } catch (...) {
    // Cut: both directions stop at once; the streams close when the last of them is done.
    s->stop_all();
    error_code ignored;
    s->local.close(ignored);
    throw;
  }
  error_code ignored;
  s->local.close(ignored);
  s->guest.reset();
  if (s->failure) co_return core::fail(std::move(*s->failure));
  co_return core::Result<void>{};
}

}  // namespace tarnwick::edges::forward
