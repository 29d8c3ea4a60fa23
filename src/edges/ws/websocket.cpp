// The only file that includes Beast's WebSocket stream.
//
// Every operation runs as its own coroutine on the connection's strand, so one read and one
// write may be outstanding at once from callers on any thread of the pool; each holds the
// connection's state, so dropping the socket while one is in flight only closes the TCP
// connection under it.
#include "core/async/continued.hpp"
#include "core/async/on_strand.hpp"
#include "edges/ws/websocket.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "edges/http/open_socket.hpp"
#include "edges/http/tls.hpp"
#include "edges/http/url.hpp"
#include "edges/system/sockets.hpp"

namespace tarnwick::edges::ws {

// Trusts OpenSSL's default verify paths and the compiled-in roots.
class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* native) : context(native) {}
  asio::ssl::context context;
};

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using beast::error_code;
using tcp = asio::ip::tcp;
using http::detail::Route;
using http::detail::Target;

namespace {

constexpr auto kAwait = asio::use_awaitable;
using Strand = asio::strand<asio::any_io_executor>;


// The TCP socket at the bottom of a stream: Beast's timed stream holds one; the plain stream
// is one itself.
inline tcp::socket& socket_of(beast::tcp_stream& lowest) { return lowest.socket(); }
inline tcp::socket& socket_of(tcp::socket& lowest) { return lowest; }

template <class Ws>
struct State {
  template <class... Args>
  explicit State(Strand s, std::shared_ptr<TlsContext> ctx, Args&&... args)
      : strand(std::move(s)), tls(std::move(ctx)), ws(strand, std::forward<Args>(args)...) {}

  // A connection given up before a socket object took it over (a failed or cut connect) ends
  // for the server too.
  ~State() {
    if constexpr (requires { socket_of(beast::get_lowest_layer(ws)); }) {
      if (owner.is_this_process()) end_for_all(socket_of(beast::get_lowest_layer(ws)));
    }
  }

  Strand strand;
  std::shared_ptr<TlsContext> tls;  // declared before the stream, so it outlives it
  Ws ws;
  bool close_received = false;  // the peer's close frame arrived (its code and reason: ws.reason())
  OwnerProcess owner;
};

// A plain connection sits on the bare socket: Beast's timed stream would add its bookkeeping to
// every read and write, and nothing here uses its time limits (the closing handshake's limit
// is the WebSocket stream's own).
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Ends the connection under a stream at once: for the server as well in the process that owns
// it, even while a child of fork() holds a copy of the socket; a child only closes its copy.
// Beast's in-memory test stream (the pump's fuzz target) has no socket under it, only its own
// close.
template <class Lowest>
void shut(Lowest& lowest, const OwnerProcess& owner) {
  if constexpr (requires { socket_of(lowest); }) {
    if (owner.is_this_process()) {
      end_for_all(socket_of(lowest));
    } else {
      error_code ec;
      socket_of(lowest).close(ec);
    }
  } else {
    lowest.close();
  }
}

// The settings of an upgraded stream: each message is one frame; messages are read in
// pieces, so their size needs no cap here; a client masks what it sends through its write
// buffer, which holds a whole tunnel frame so that the frame leaves in one write rather than
// in 4 KiB pieces; from now on the time limit covers the closing handshake alone.
template <class Ws>
void settle(Ws& ws) {
  ws.auto_fragment(false);
  ws.read_message_max(0);
  ws.write_buffer_bytes(0x10000);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(30);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
}

bool ended(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Bytes that a read can have now without waiting: those in the socket, or (over TLS) those
// the TLS layer has already opened. Beast's in-memory test stream (the fuzz target) says none.
template <class Ws>
std::size_t ready_bytes(Ws& ws) {
  error_code ec;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    const int pending = SSL_pending(ws.next_layer().native_handle());
    return pending > 0 ? static_cast<std::size_t>(pending) : 0;
  } else if constexpr (requires { socket_of(beast::get_lowest_layer(ws)).available(ec); }) {
    auto n = socket_of(beast::get_lowest_layer(ws)).available(ec);
    return ec ? 0 : n;
  } else {
    return 0;
  }
}

// How much of the current frame is left after a piece that did not end its message, when the
// whole rest is already here and fits `room`; 0 otherwise. A frame's first piece is what came
// with its header (at most 1,536 bytes); reading its rest at once makes the frame one piece.
template <class Ws>
std::size_t frame_rest_ready(Ws& ws, std::size_t room) {
  if (ws.is_message_done() || room == 0) return 0;
  // The frame's unread payload; 1 also stands for a frame that is done (its message goes on
  // in a later frame), whose next bytes may be a control frame: never read on then.
  const std::size_t rest = ws.read_size_hint(1);
  if (rest <= 1 || rest > room) return 0;
  return ready_bytes(ws) >= rest ? rest : 0;
}

template <class Ws>
class Socket final : public MessageSocket {
 public:
  // Beast answers a received close frame inside the read that got it, so a peer that drops
  // the connection right after its close fails that read; the flag keeps the frame readable.
  explicit Socket(std::shared_ptr<State<Ws>> st) : st_(std::move(st)) {
    auto* received = &st_->close_received;
    auto note = [received](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) *received = true;
    };
    st_->ws.control_callback(std::move(note));
  }

  ~Socket() override {
    auto st = std::move(st_);
    auto drop = [st]() { shut(beast::get_lowest_layer(st->ws), st->owner); };
    asio::post(st->strand, std::move(drop));
  }

  // A caller already on the connection's strand (the tunnel's connection task) runs the
  // operation in place; any other hops onto the strand and back.
  asio::awaitable<Result<ReadEvent>> read_some(std::span<std::uint8_t> into) override {
    auto op = read_on(st_, into);
    if (st_->strand.running_in_this_thread()) co_return co_await std::move(op);
    co_return co_await core::await_on_strand(st_->strand, std::move(op));
  }

  asio::awaitable<Result<void>> write(MessageKind kind, std::span<const std::uint8_t> data) override {
    auto op = write_on(st_, kind, data);
    if (st_->strand.running_in_this_thread()) co_return co_await std::move(op);
    co_return co_await core::await_on_strand(st_->strand, std::move(op));
  }

  asio::awaitable<Result<void>> close(std::optional<CloseFrame> frame) override {
    auto op = close_on(st_, std::move(frame));
    if (st_->strand.running_in_this_thread()) co_return co_await std::move(op);
    co_return co_await core::await_on_strand(st_->strand, std::move(op));
  }

 private:
  static asio::awaitable<Result<ReadEvent>> read_on(std::shared_ptr<State<Ws>> st, std::span<std::uint8_t> into) {
    try {
      error_code ec;
      auto n = co_await st->ws.async_read_some(asio::buffer(into.data(), into.size()),
                                               asio::redirect_error(core::continued, ec));
      ReadEvent ev;
      if (ec == websocket::error::closed || (ec && st->close_received)) {
        ev.type = ReadEvent::Type::Closed;
        const auto& r = st->ws.reason();
        if (r.code != websocket::close_code::none) ev.close = CloseFrame{r.code, std::string(r.reason.data(), r.reason.size())};
        co_return ev;
      }
      if (ended(ec)) {
        ev.type = ReadEvent::Type::Ended;
        co_return ev;
      }
      if (ec) co_return core::fail(core::Error::unexpected(fmt::format("reading from the WebSocket failed: {}", ec.message())));
      if (auto rest = frame_rest_ready(st->ws, into.size() - n)) {
        // Already here, so this cannot wait; a failure now shows again on the next read.
        error_code more_ec;
        auto more = co_await st->ws.async_read_some(asio::buffer(into.data() + n, rest),
                                                    asio::redirect_error(core::continued, more_ec));
        if (!more_ec) n += more;
      }
      ev.kind = st->ws.got_binary() ? MessageKind::Binary : MessageKind::Text;
      ev.size = n;
      ev.message_done = st->ws.is_message_done();
      co_return ev;
    } catch (const std::exception& e) {
      co_return core::fail(core::Error::unexpected(fmt::format("reading from the WebSocket failed: {}", e.what())));
    }
  }

  static asio::awaitable<Result<void>> write_on(std::shared_ptr<State<Ws>> st, MessageKind kind,
                                                std::span<const std::uint8_t> data) {
    try {
      error_code ec;
      st->ws.binary(kind == MessageKind::Binary);
      co_await st->ws.async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(core::continued, ec));
      if (ec) co_return core::fail(core::Error::unexpected(fmt::format("writing to the WebSocket failed: {}", ec.message())));
      co_return Result<void>{};
    } catch (const std::exception& e) {
      co_return core::fail(core::Error::unexpected(fmt::format("writing to the WebSocket failed: {}", e.what())));
    }
  }

  static asio::awaitable<Result<void>> close_on(std::shared_ptr<State<Ws>> st, std::optional<CloseFrame> frame) {
    try {
      websocket::close_reason reason;  // code none: an empty close frame
      if (frame) {
        reason.code = frame->code;
        reason.reason.assign(frame->reason.data(), std::min(frame->reason.size(), reason.reason.max_size()));
      }
      error_code ec;
      co_await st->ws.async_close(reason, asio::redirect_error(core::continued, ec));
      if (ec) co_return core::fail(core::Error::unexpected(fmt::format("closing the WebSocket failed: {}", ec.message())));
      co_return Result<void>{};
    } catch (const std::exception& e) {
      co_return core::fail(core::Error::unexpected(fmt::format("closing the WebSocket failed: {}", e.what())));
    }
  }

  std::shared_ptr<State<Ws>> st_;
};

template <class Ws>
asio::awaitable<Result<std::unique_ptr<MessageSocket>>> connect_on(std::shared_ptr<State<Ws>> st, Target t,
                                                                  Route route, http::Headers headers) {
  try {
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    auto address = asio::ip::make_address(route.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, route.port);
    } else {
      tcp::resolver resolver(st->strand);
      ec = {};
      auto results = co_await resolver.async_resolve(route.host, std::to_string(route.port),
                                                     asio::redirect_error(kAwait, ec));
      if (ec) co_return core::fail(core::Error::unexpected(fmt::format("could not resolve {}: {}", route.host, ec.message())));
      for (const auto& e : results) endpoints.push_back(e.endpoint());
    }
    auto& lowest = beast::get_lowest_layer(st->ws);
    if constexpr (requires { lowest.expires_never(); }) lowest.expires_never();
    ec = asio::error::not_found;  // as Asio answers an empty list
    for (const auto& endpoint : endpoints) {
      ec = http::detail::open_socket(socket_of(lowest), endpoint);
      if (ec) continue;
      co_await lowest.async_connect(endpoint, asio::redirect_error(core::continued, ec));
      if (!ec) break;
    }
    if (ec) co_return core::fail(core::Error::unexpected(fmt::format("could not connect to {}: {}", route.where, ec.message())));
    // Every frame is a whole message that is due now; with Nagle on, a small frame sent right
    // after another (the identity confirmation, then the first data) waits for the peer's
    // delayed acknowledgement: about 40 ms per verified connection in the bench.
    socket_of(lowest).set_option(tcp::no_delay(true), ec);
    ec = {};
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls = st->ws.next_layer();
      auto prepared = http::detail::prepare_connection(tls.native_handle(), t.host, t.host_is_ip);
      if (!prepared) co_return core::fail(core::Error::unexpected(prepared.error().message()));
      ec = {};
      co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(core::continued, ec));
      if (ec) {
        auto text = http::detail::handshake_failure_text(tls.native_handle(), ec.message());
        co_return core::fail(core::Error::unexpected(fmt::format("TLS handshake with {} failed: {}", t.host_header, text)));
      }
    }
    auto decorate = [headers = std::move(headers)](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [name, value] : headers.fields()) req.set(name, value);
    };
    st->ws.set_option(websocket::stream_base::decorator(std::move(decorate)));
    websocket::response_type answer;
    ec = {};
    co_await st->ws.async_handshake(answer, t.host_header, t.target, asio::redirect_error(core::continued, ec));
    if (ec == websocket::error::upgrade_declined) {
      std::string reason(answer.reason());
      co_return core::fail(core::Error::unexpected(fmt::format("the server answered {}{}{} instead of upgrading to a WebSocket",
                                               answer.result_int(), reason.empty() ? "" : " ", reason)));
    }
    if (ec) co_return core::fail(core::Error::unexpected(fmt::format("the WebSocket upgrade failed: {}", ec.message())));
    settle(st->ws);
    co_return std::unique_ptr<MessageSocket>(new Socket<Ws>(std::move(st)));
  } catch (const std::exception& e) {
    co_return core::fail(core::Error::unexpected(fmt::format("the WebSocket connection failed: {}", e.what())));
  }
}

}  // namespace

Result<Target> parse_url(std::string_view url) { return http::detail::parse_socket_target(url); }

Result<std::shared_ptr<TlsContext>> make_tls_context() {
  auto ctx = http::detail::new_client_context();
  if (!ctx) return core::fail(core::Error::unexpected(ctx.error().message()));
  try {
    return std::make_shared<TlsContext>(*ctx);
  } catch (const std::exception& e) {
    return core::fail(core::Error::unexpected(e.what()));
  }
}

asio::awaitable<Result<std::unique_ptr<MessageSocket>>> connect(Target target, http::Headers headers,
                                                                std::shared_ptr<TlsContext> tls) {
  if (target.host.empty()) co_return core::fail(core::Error::unexpected("the URL names no host"));
  auto route = http::detail::route_to(target);
  if (!route) co_return core::fail(core::Error::unexpected(route.error().message()));
  // The connection shares its caller's strand when it has one, so that caller's reads and
  // writes need no hop to another strand.
  auto ex = co_await asio::this_coro::executor;
  const auto* own = ex.target<Strand>();
  Strand strand = own ? *own : asio::make_strand(ex);
  if (!target.tls) {
    auto st = std::make_shared<State<PlainWs>>(strand, nullptr);
    auto op = connect_on(std::move(st), std::move(target), std::move(*route), std::move(headers));
    if (own) co_return co_await std::move(op);
    co_return co_await core::await_on_strand(strand, std::move(op));
  }
  if (!tls) {
    auto made = make_tls_context();
    if (!made) co_return core::fail(made.error());
    tls = std::move(*made);
  }
  auto& context = tls->context;
  auto st = std::make_shared<State<TlsWs>>(strand, std::move(tls), context);
  auto op = connect_on(std::move(st), std::move(target), std::move(*route), std::move(headers));
  if (own) co_return co_await std::move(op);
  co_return co_await core::await_on_strand(strand, std::move(op));
}

}  // namespace tarnwick::edges::ws
