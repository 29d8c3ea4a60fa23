// The client's network half: the only file that includes Beast's HTTP and SSL streams.
//
// Every exchange on a connection runs as one coroutine on that connection's strand, so the
// stream's own timer (which closes the socket at a deadline) never races the reads and
// writes, whatever thread pool the caller runs on.
#include "core/async/on_strand.hpp"
#include "edges/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <type_traits>
#include <unordered_set>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_stream.hpp>

#include "core/text.hpp"
#include "edges/http/failure.hpp"
#include "edges/http/open_socket.hpp"
#include "edges/http/read_head.hpp"
#include "edges/http/tls.hpp"
#include "edges/http/url.hpp"
#include "edges/http/write_now.hpp"
#include "edges/runtime/caller_loop.hpp"
#include "edges/runtime/fork_generation.hpp"
#include "edges/system/sockets.hpp"

namespace tarnwick::edges::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using detail::make_failure;
using detail::open_socket;
using detail::seconds_text;
using detail::Stage;
using detail::Target;
using beast::error_code;

namespace {

constexpr auto kAwait = asio::use_awaitable;
constexpr std::size_t kPiece = 64 * 1024;
// A redirect answer's body is read and dropped up to this size; a longer one closes the
// connection instead.
constexpr std::uint64_t kRedirectBodyDrain = 64 * 1024;

using Parser = bhttp::response_parser<bhttp::buffer_body>;
// A TLS stream whose OpenSSL state can be handed to a new stream (see Conn::rehome); writes of
// several buffers go out as one record, as Beast's own TLS stream does.
using TlsStream = beast::flat_stream<asio::ssl::stream<beast::tcp_stream>>;

struct Conn : std::enable_shared_from_this<Conn> {
  // A connection outlives the call that opened it: its strand keeps the context, not the call.
  explicit Conn(const asio::any_io_executor& ex)
      : strand(asio::make_strand(lasting_executor(ex))), context(&asio::query(ex, asio::execution::context)) {}
  // A connection dropped without close() (its exchange was cut) ends as close() ends it.
  ~Conn() {
    if (connected() && !inherited()) end_for_all(lowest().socket());
  }

  asio::strand<asio::any_io_executor> strand;
  asio::execution_context* context;
  std::string origin;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::flat_buffer buffer;
  bool reused = false;
  const std::uint64_t generation = fork_generation();

  bool connected() const { return plain.has_value() || tls.has_value(); }
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  SSL* ssl() { return tls->next_layer().native_handle(); }
  bool inherited() const { return generation != fork_generation(); }

  // Whether an idle connection holds anything to read: bytes left in a buffer, a TLS record
  // (a close_notify) or a stray byte, the server's end of stream or a reset. A request
  // written into such a connection would meet that instead of its answer. One non-blocking
  // peek; touched only while no operation is outstanding on the connection.
  bool has_input() {
    if (buffer.size() > 0) return true;
    if (tls) {
      SSL* s = ssl();
      if (SSL_has_pending(s) == 1 || BIO_ctrl_pending(SSL_get_rbio(s)) > 0) return true;
    }
    char byte = 0;
    for (;;) {
      auto n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  // Moves an idle connection to the reactor of `ex`'s context: the socket (and the TLS session)
  // go on under new stream objects there, the old ones are let go. False when the socket could
  // not be moved; the connection is closed then. What may throw is made before the socket is
  // released, and from the release on the descriptor and the session each have one owner at
  // every step, so a failure anywhere leaks neither.
  bool rehome(const asio::any_io_executor& ex) {
    std::optional<asio::strand<asio::any_io_executor>> moved;
    std::optional<beast::tcp_stream> fresh;
    try {
      moved.emplace(asio::make_strand(lasting_executor(ex)));
      fresh.emplace(*moved);
    } catch (const std::exception&) {
      close();
      return false;
    }
    error_code ec;
    auto& socket = lowest().socket();
    const auto protocol = socket.local_endpoint(ec).protocol();
    SSL* session = nullptr;  // owned here between its reference's taking and its hand-over
    if (!ec && tls) {
      session = ssl();
      // The new stream takes one reference and gives the session new buffers of its own; the
      // old one, let go below, drops the other with its buffers, which are empty when idle.
      SSL_up_ref(session);
    }
    int fd = ec ? -1 : socket.release(ec);  // owned here until the new socket holds it
    if (ec || fd < 0) {
      if (session) SSL_free(session);
      close();
      return false;
    }
    plain.reset();
    tls.reset();
    try {
      fresh->socket().assign(protocol, fd, ec);
      if (!ec) fd = -1;  // the new socket's now
    } catch (const std::exception&) {
    }
    if (fd >= 0) {
      ::close(fd);
      if (session) SSL_free(session);
      return false;
    }
    strand = std::move(*moved);
    context = &asio::query(ex, asio::execution::context);
    try {
      if (session) {
        // The new stream owns the session from its first member on: a failure after that frees
        // it with the stream, and the socket goes with `fresh`'s remains.
        tls.emplace(std::move(*fresh), std::exchange(session, nullptr));
      } else {
        plain.emplace(std::move(*fresh));
      }
    } catch (const std::exception&) {
      tls.reset();
      plain.reset();
      return false;
    }
    return true;
  }

  void close() {
    if (!connected()) return;
    if (inherited()) {
      forget();
      return;
    }
    end_for_all(lowest().socket());
  }

  // In a child of fork(): closes this process's descriptor and nothing more. The socket, its
  // TLS session and its reactor are shared with the parent, which goes on using them: no
  // shutdown, no close_notify, and the stream objects are never destroyed here, since doing so
  // would reach into the parent's reactor.
  void forget() {
    if (forgotten) return;
    // Kept for the life of this process, made before anything is closed: were the keeping to
    // fail afterwards, the connection's end would close the same descriptor number again.
    new std::shared_ptr<Conn>(shared_from_this());
    forgotten = true;
    if (connected()) ::close(lowest().socket().native_handle());
  }
  bool forgotten = false;
};

// The time limits of one exchange and which of them a stream's time-out stands for.
struct Timing {
  std::optional<Clock::time_point> deadline;
  std::optional<Duration> whole;  // the bound the deadline came from, for messages
  std::optional<Duration> idle;
  bool idle_armed = false;  // the last expiry set was the idle limit

  void arm(beast::tcp_stream& s) {
    std::optional<Clock::time_point> at = deadline;
    idle_armed = false;
    if (idle) {
      auto i = Clock::now() + *idle;
      if (!at || i < *at) {
        at = i;
        idle_armed = true;
      }
    }
    if (at) {
      s.expires_at(*at);
    } else {
      s.expires_never();
    }
  }
};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

bool valid_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The methods whose request may be sent twice to the same effect as once.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Pooled connections belong to an execution context; when the context shuts down (a
// download's own runtime, a test's), its service drops them from every client's pool while
// their sockets can still be closed.
class PoolPurge final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PoolPurge(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void watch(std::weak_ptr<Client::Impl> impl) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [](const auto& w) { return w.expired(); });
    clients_.push_back(std::move(impl));
  }

  void shutdown() override;

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Client::Impl>> clients_;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl();
  ~Impl();

  ClientOptions options;
  // Held across fork() by the forking thread (see PoolRegistry), so that a child finds it free
  // and the pool whole.
  std::mutex mutex;
  // Idle connections per origin, oldest first, from every context: any call to the origin may
  // take one, whichever thread, loop or worker makes it.
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle;
  std::uint64_t generation = fork_generation();  // under `mutex`
  std::atomic<std::uint64_t> opened{0};

  // In a child of fork(), the first use finds the parent's connections: this process lets go
  // of its descriptors for them and keeps none. `mutex` is held.
  void leave_inherited_locked() {
    const auto now = fork_generation();
    if (generation == now) return;
    generation = now;
    for (auto& [origin, list] : idle) {
      for (auto& c : list) c->forget();
    }
    idle.clear();
    watched.clear();
  }

  // An idle connection to the origin, moved to the caller's execution context when it lives on
  // another, or a new one. An idle connection with something to read is closed instead: the
  // server ended it or sent what no request asked for.
  std::shared_ptr<Conn> checkout(const std::string& origin, const asio::any_io_executor& ex) {
    auto* ctx = &asio::query(ex, asio::execution::context);
    while (auto c = take_idle(origin, ctx)) {
      if (c->has_input()) {
        c->close();
        continue;
      }
      if (c->context != ctx && !c->rehome(ex)) continue;
      c->reused = true;
      return c;
    }
    auto c = std::make_shared<Conn>(ex);
    c->origin = origin;
    return c;
  }

  // The most recently pooled connection to the origin on that context, or else the most
  // recently pooled one on any, taken out of the pool.
  std::shared_ptr<Conn> take_idle(const std::string& origin, asio::execution_context* ctx) {
    std::lock_guard lock(mutex);
    leave_inherited_locked();
    auto it = idle.find(origin);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto& list = it->second;
    auto pick = list.end() - 1;
    for (auto i = list.end(); i-- != list.begin();) {
      if ((*i)->context == ctx) {
        pick = i;
        break;
      }
    }
    auto c = std::move(*pick);
    list.erase(pick);
    return c;
  }

  std::vector<asio::execution_context*> watched;  // under `mutex`

  void release(std::shared_ptr<Conn> c) {
    if (c->inherited()) {
      c->forget();
      return;
    }
    c->lowest().expires_never();
    // An idle connection gives back the read buffer a body read grew (`read_piece` reserves
    // it again); one with bytes still unread keeps them.
    if (c->buffer.size() == 0) c->buffer.shrink_to_fit();
    std::shared_ptr<Conn> evicted;
    std::unique_lock lock(mutex);
    leave_inherited_locked();
    if (std::find(watched.begin(), watched.end(), c->context) == watched.end()) {
      watched.push_back(c->context);
      lock.unlock();
      asio::use_service<PoolPurge>(*c->context).watch(weak_from_this());
      lock.lock();
    }
    if (options.max_idle_per_origin == 0) {
      lock.unlock();
      c->close();
      return;
    }
    auto& list = idle[c->origin];
    // The limit holds for the client as a whole: the oldest idle connection makes room.
    if (list.size() >= options.max_idle_per_origin) {
      evicted = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
    lock.unlock();
    if (evicted) evicted->close();
  }

  // Drops (and closes) the pooled connections of a context that is shutting down.
  void purge(asio::execution_context* ctx) {
    std::vector<std::shared_ptr<Conn>> dropped;
    std::lock_guard lock(mutex);
    leave_inherited_locked();
    for (auto& [origin, list] : idle) {
      std::erase_if(list, [&](std::shared_ptr<Conn>& c) {
        if (c->context != ctx) return false;
        c->close();
        dropped.push_back(std::move(c));
        return true;
      });
    }
    std::erase(watched, ctx);
  }

  // ---- connecting -------------------------------------------------------------------

  asio::awaitable<Result<void>> connect(std::shared_ptr<Conn> c, Target t, Timing timing) {
    auto route = detail::route_to(t);
    if (!route) co_return core::fail(make_failure(Failure::Connect, route.error().message()));
    const std::string& host = route->host;
    const std::uint16_t port = route->port;
    const std::string& where = route->where;

    // The connect bound covers resolution, the TCP connection and the TLS handshake.
    auto connect_end = Clock::now() + options.connect_timeout;
    bool deadline_first = timing.deadline && *timing.deadline < connect_end;
    auto until = deadline_first ? *timing.deadline : connect_end;
    auto timed_out = [&]() {
      if (deadline_first) {
        return make_failure(Failure::Timeout,
                            fmt::format("request timed out after {}s (while connecting to {})",
                                        seconds_text(timing.whole.value_or(Duration(0))), where));
      }
      return make_failure(Failure::Connect, fmt::format("connection to {} timed out after {}s", where,
                                                        seconds_text(options.connect_timeout)));
    };

    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(address, port);
    } else {
      auto resolver = std::make_shared<tcp::resolver>(c->strand);
      asio::steady_timer guard(c->strand);
      guard.expires_at(until);
      // The resolver has no time-out of its own: cancel it when the connect bound passes. The
      // timer's handler may run after this frame has moved on, hence the weak reference.
      std::weak_ptr<tcp::resolver> weak = resolver;
      auto on_expiry = [weak](const error_code& e) {
        if (auto r = weak.lock(); r && !e) r->cancel();
      };
      // Run where the exchange runs, which is where the resolver is used.
      auto here = co_await asio::this_coro::executor;
      guard.async_wait(asio::bind_executor(here, std::move(on_expiry)));
      ec = {};
      auto results = co_await resolver->async_resolve(host, std::to_string(port),
                                                      asio::redirect_error(kAwait, ec));
      guard.cancel();
      if (ec == asio::error::operation_aborted && Clock::now() >= until) co_return core::fail(timed_out());
      if (ec) {
        co_return core::fail(
            make_failure(Failure::Connect, fmt::format("could not resolve {}: {}", host, ec.message())));
      }
      for (const auto& e : results) endpoints.push_back(e.endpoint());
    }

    if (t.tls) {
      // The process's shared context, made at the first TLS connection: a plain-http client
      // never pays for one.
      auto context = detail::shared_client_context();
      if (!context) co_return core::fail(make_failure(Failure::Tls, context.error().message()));
      c->tls.emplace(c->strand, **context);
    } else {
      c->plain.emplace(c->strand);
    }
    opened.fetch_add(1, std::memory_order_relaxed);
    auto& stream = c->lowest();
    ec = asio::error::not_found;  // as Asio answers an empty list
    for (const auto& endpoint : endpoints) {
      ec = open_socket(stream.socket(), endpoint);
      if (ec) continue;
      stream.expires_at(until);
      co_await stream.async_connect(endpoint, asio::redirect_error(kAwait, ec));
      if (!ec || ec == beast::error::timeout) break;
    }
    if (ec == beast::error::timeout) co_return core::fail(timed_out());
    if (ec) {
      co_return core::fail(
          make_failure(Failure::Connect, fmt::format("could not connect to {}: {}", where, ec.message())));
    }
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (t.tls) {
      auto prepared = detail::prepare_connection(c->ssl(), t.host, t.host_is_ip);
      if (!prepared) co_return core::fail(make_failure(Failure::Tls, prepared.error().message()));
      ec = {};
      co_await c->tls->next_layer().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(kAwait, ec));
      if (ec == beast::error::timeout) co_return core::fail(timed_out());
      if (ec) {
        auto text = detail::handshake_failure_text(c->ssl(), ec.message());
        co_return core::fail(make_failure(Failure::Tls, fmt::format("TLS handshake with {} failed: {}",
                                                                    t.host_header, text)));
      }
    }
    co_return Result<void>{};
  }

  // ---- one exchange -----------------------------------------------------------------

  core::Error timeout_error(const Timing& timing, Stage stage) {
    if (timing.idle_armed) {
      return make_failure(Failure::Idle,
                          fmt::format("no data received for {}s (read timed out)", seconds_text(*timing.idle)),
                          stage);
    }
    return make_failure(Failure::Timeout,
                        fmt::format("request timed out after {}s", seconds_text(timing.whole.value_or(Duration(0)))),
                        stage);
  }

  core::Error wire_error(const error_code& ec, const Timing& timing, std::string_view doing,
                         Stage stage = Stage::BeforeHead) {
    if (ec == beast::error::timeout) return timeout_error(timing, stage);
    return make_failure(Failure::Wire, fmt::format("{}: {}", doing, ec.message()), stage);
  }

  struct Outcome {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
    std::unique_ptr<Parser> parser;  // set when the body is left for a stream
    bool stale = false;              // a reused connection the server had closed; the request may go again
    bool upgraded = false;           // a 101 to a streaming caller: the connection is theirs
    std::optional<std::string> location;
  };

  // Parses what has arrived of the body already into `buf` (at most `n` bytes): how many
  // bytes (0 at the body's end), or nothing when the next bytes are still to be read.
  std::optional<Result<std::size_t>> parse_at_hand(Conn& c, Parser& p, char* buf, std::size_t n, const Timing& timing) {
    if (p.is_done()) return std::size_t{0};
    if (c.buffer.size() == 0) return std::nullopt;
    p.get().body().data = buf;
    p.get().body().size = n;
    error_code ec;
    c.buffer.consume(p.put(c.buffer.data(), ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) {
      return core::fail(wire_error(ec, timing, "reading the response body", Stage::AfterHead));
    }
    std::size_t got = n - p.get().body().size;
    if (got > 0 || p.is_done()) return got;
    return std::nullopt;
  }

  // Reads what a plain connection's socket holds into its buffer, without waiting. Nothing
  // to read, the end of the stream (which stays for the next read) and a TLS connection all
  // answer no error; any other failure is the read's.
  static error_code read_at_once(Conn& c) {
    error_code ec;
    if (!c.plain) return ec;
    auto& socket = c.plain->socket();
    if (!socket.non_blocking()) {
      socket.non_blocking(true, ec);
      if (ec) return {};
    }
    // Beast reads at most the buffer's spare capacity (512 bytes at least) per call; a buffer
    // left small by the head would cut a long body into ~1 KiB reads.
    if (c.buffer.capacity() < kPiece) c.buffer.reserve(kPiece);
    auto size = beast::read_size(c.buffer, kPiece);
    if (size == 0) return ec;
    c.buffer.commit(socket.read_some(c.buffer.prepare(size), ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::eof) ec = {};
    return ec;
  }

  // What has arrived of the body, parsed into `buf` without waiting: bytes (0 at the body's
  // end), a failure, or nothing when the next bytes are still on their way.
  std::optional<Result<std::size_t>> take_at_hand(Conn& c, Parser& p, char* buf, std::size_t n, const Timing& timing) {
    if (auto got = parse_at_hand(c, p, buf, n, timing)) return got;
    if (auto ec = read_at_once(c)) {
      return core::fail(wire_error(ec, timing, "reading the response body", Stage::AfterHead));
    }
    return parse_at_hand(c, p, buf, n, timing);
  }

  template <class Stream>
  asio::awaitable<Result<std::size_t>> read_piece(Stream& s, Conn& c, Parser& p, char* buf,
                                                  std::size_t n, Timing& timing) {
    // What has arrived already is parsed in place, without a turn of the reactor.
    if (auto here = take_at_hand(c, p, buf, n, timing)) co_return std::move(*here);
    if (c.buffer.capacity() < kPiece) c.buffer.reserve(kPiece);  // as read_at_once: whole pieces
    for (;;) {
      if (p.is_done()) co_return std::size_t{0};
      p.get().body().data = buf;
      p.get().body().size = n;
      timing.arm(c.lowest());
      error_code ec;
      co_await bhttp::async_read_some(s, c.buffer, p, asio::redirect_error(kAwait, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return core::fail(wire_error(ec, timing, "reading the response body", Stage::AfterHead));
      std::size_t got = n - p.get().body().size;
      if (got > 0 || p.is_done()) co_return got;
    }
  }

  template <class Stream>
  asio::awaitable<Result<void>> collect(Stream& s, Conn& c, Parser& p, std::string& out,
                                        std::optional<std::uint64_t> cap, Timing& timing) {
    if (cap) {
      if (auto len = p.content_length(); len && *len > *cap) {
        co_return core::fail(make_failure(
            Failure::TooLarge, fmt::format("response body of {} bytes exceeds {} bytes", *len, *cap), Stage::AfterHead));
      }
    }
    // A known length sizes the buffer (most answers are small); otherwise one piece at a time.
    std::size_t size = kPiece;
    if (auto len = p.content_length()) {
      size = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(*len, 1), kPiece));
    }
    auto piece = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
      auto got = co_await read_piece(s, c, p, piece.get(), size, timing);
      if (!got) co_return core::fail(got.error());
      if (*got == 0 && p.is_done()) co_return Result<void>{};
      if (cap && out.size() + *got > *cap) {
        co_return core::fail(make_failure(Failure::TooLarge, fmt::format("response body exceeds {} bytes", *cap),
                                          Stage::AfterHead));
      }
      out.append(piece.get(), *got);
    }
  }

  // Sends the request and reads the head; then collects the body, drains a redirect's body,
  // or leaves the body to a stream. Runs on the connection's strand. A reused connection the
  // server turns out to have closed is reported stale (for a new connection to carry the
  // request) only while the server cannot have seen the request, or when `resend` allows it.
  template <class Stream>
  asio::awaitable<Result<Outcome>> exchange_on(Stream& s, std::shared_ptr<Conn> c,
                                               std::shared_ptr<bhttp::request<bhttp::buffer_body>> req,
                                               Timing timing, BodyLimits limits, bool stream_body,
                                               bool follow, bool resend) {
    Outcome out;
    error_code ec;
    bhttp::serializer<true, bhttp::buffer_body> serializer(*req);
    std::size_t written = 0;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // On a plain connection the request goes out at once when the socket takes it all, as
      // a small one does: no deadline to set and no turn of the reactor.
      auto& socket = s.socket();
      error_code mode;
      if (!socket.non_blocking()) socket.non_blocking(true, mode);
      while (!mode && !ec && !serializer.is_done()) written += bhttp::write_some(socket, serializer, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    }
    if (!ec && !serializer.is_done()) {
      // Writing is bounded by the whole-request deadline only.
      auto idle = timing.idle;
      timing.idle.reset();
      timing.arm(c->lowest());
      written += co_await bhttp::async_write(s, serializer, asio::redirect_error(kAwait, ec));
      timing.idle = idle;
    }
    if (ec) {
      if (c->reused && ec != beast::error::timeout && (written == 0 || resend)) {
        out.stale = true;
        co_return out;
      }
      co_return core::fail(wire_error(ec, timing, "sending the request"));
    }
    // Interim answers (100 Continue and the like) are skipped: the answer is the next head.
    for (bool first = true;; first = false) {
      out.parser = std::make_unique<Parser>();
      auto& p = *out.parser;
      p.body_limit(boost::none);
      if (req->method() == bhttp::verb::head) p.skip(true);
      timing.arm(c->lowest());
      ec = co_await read_head(s, nullptr, c->buffer, p);
      if (ec) {
        bool closed = ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
                      ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        if (first && c->reused && closed && !p.got_some() && resend) {
          out.stale = true;
          co_return out;
        }
        co_return core::fail(wire_error(ec, timing, "reading the response head"));
      }
      auto status = p.get().result_int();
      if (status < 100 || status > 199 || status == 101) break;
    }
    auto& p = *out.parser;
    const auto& head = p.get();
    out.status = static_cast<std::uint16_t>(head.result_int());
    for (const auto& f : head) out.headers.add(std::string(f.name_string()), std::string(f.value()));
    if (out.status == 101 && stream_body) {
      // What the server sent behind its 101 head stays in the buffer for the new protocol.
      out.upgraded = true;
      out.parser.reset();
      c->lowest().expires_never();
      co_return out;
    }
    if (follow && is_redirect(out.status)) {
      if (auto loc = out.headers.get("location")) out.location = std::string(*loc);
    }
    if (out.location) {
      auto len = p.content_length();
      if (p.is_done() || (len && *len <= kRedirectBodyDrain)) {
        std::string dropped;
        auto r = co_await collect(s, *c, p, dropped, kRedirectBodyDrain, timing);
        if (r && p.keep_alive()) {
          release(std::move(c));
        } else {
          c->close();
        }
      } else {
        c->close();
      }
      out.parser.reset();
      co_return out;
    }
    if (stream_body) {
      if (p.is_done()) {  // nothing to stream: the connection is free at once
        if (p.keep_alive()) {
          release(std::move(c));
        } else {
          c->close();
        }
        out.parser.reset();
      }
      co_return out;
    }
    timing.idle = limits.idle;
    auto r = co_await collect(s, *c, p, out.body, limits.cap, timing);
    if (!r) {
      c->close();
      co_return core::fail(r.error());
    }
    bool keep = p.keep_alive();
    out.parser.reset();
    if (keep) {
      release(std::move(c));
    } else {
      c->close();
    }
    co_return out;
  }

  asio::awaitable<Result<Outcome>> exchange(std::shared_ptr<Conn> c, Target t,
                                            std::shared_ptr<bhttp::request<bhttp::buffer_body>> req,
                                            Timing timing, BodyLimits limits, bool stream_body,
                                            bool follow, bool resend) {
    auto self = shared_from_this();
    try {
      if (!c->connected()) {
        // Connecting is bounded by the connect time-out and the deadline, not the idle limit.
        auto r = co_await connect(c, t, timing);
        if (!r) {
          c->close();
          co_return core::fail(r.error());
        }
      }
      Result<Outcome> out = core::fail(make_failure(Failure::Wire, "not connected"));
      if (c->tls) {
        out = co_await exchange_on(*c->tls, c, req, timing, limits, stream_body, follow, resend);
      } else {
        out = co_await exchange_on(*c->plain, c, req, timing, limits, stream_body, follow, resend);
      }
      if (!out || out->stale) c->close();
      co_return out;
    } catch (const std::exception& e) {
      c->close();
      co_return core::fail(make_failure(Failure::Wire, e.what()));
    }
  }

  // ---- building a request ---------------------------------------------------------------

  Result<std::shared_ptr<bhttp::request<bhttp::buffer_body>>> build(const Request& r, const Target& t) {
    if (!valid_token(r.method)) {
      return core::fail(make_failure(Failure::InvalidRequest,
                                     fmt::format("invalid HTTP method {}", core::quoted(r.method))));
    }
    auto req = std::make_shared<bhttp::request<bhttp::buffer_body>>();
    req->method_string(r.method);
    req->target(t.target);
    req->version(11);
    bool own_host = false;
    for (const auto& [name, value] : r.headers.fields()) {
      if (!valid_token(name)) {
        return core::fail(make_failure(Failure::InvalidRequest,
                                       fmt::format("invalid header name {}", core::quoted(name))));
      }
      // The value may be a secret: it is never shown.
      if (!valid_value(value)) {
        return core::fail(make_failure(
            Failure::InvalidRequest,
            fmt::format("the value of header {} holds a line break or NUL byte", name)));
      }
      if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;  // framing is ours
      // So is persistence, except that an upgrade request names its upgrade there.
      if (iequals(name, "connection") && !r.headers.contains("upgrade")) continue;
      if (iequals(name, "host")) own_host = true;
      req->insert(name, value);
    }
    if (!own_host) req->set(bhttp::field::host, t.host_header);
    if (options.user_agent && !r.headers.contains("user-agent")) {
      req->set(bhttp::field::user_agent, *options.user_agent);
    }
    auto& body = req->body();
    body.more = false;
    if (!r.body.empty()) {
      body.data = const_cast<char*>(r.body.data());  // only read: the writer sends it
      body.size = r.body.size();
      req->content_length(r.body.size());
    } else {
      body.data = nullptr;
      body.size = 0;
      if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") req->content_length(0);
    }
    return req;
  }

  // One hop: a pooled connection or a new one, retried once on a fresh connection when a
  // pooled one turns out to have been closed by the server before it could have acted on the
  // request, or after, when the request's policy allows sending it again.
  asio::awaitable<Result<Outcome>> hop(const Request& r, const Target& t, Timing timing, BodyLimits limits,
                                       bool stream_body, bool follow, std::shared_ptr<Conn>& used) {
    auto built = build(r, t);
    if (!built) co_return core::fail(built.error());
    const bool resend = r.resend == Resend::ByMethod && idempotent(r.method);
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
      auto c = checkout(t.origin, ex);
      if (attempt > 0 && c->reused) {
        c->close();
        c = std::make_shared<Conn>(ex);
        c->origin = t.origin;
      }
      Result<Outcome> out = core::fail(make_failure(Failure::Wire, "not sent"));
      if (options.on_caller_strand) {
        out = co_await exchange(c, t, *built, timing, limits, stream_body, follow, resend);
      } else {
        // The exchange starts on the connection's next turn, not inside this call: a deadline
        // the caller starts right after sending (the daemon road's) is then armed before the
        // exchange's own, later ones, and the reactor sets its clock once per request.
        auto strand = asio::require(c->strand, asio::execution::blocking.never);
        auto op = exchange(c, t, *built, timing, limits, stream_body, follow, resend);
        out = co_await core::await_on_strand(strand, std::move(op));
      }
      if (out && out->stale && attempt == 0) continue;
      if (out && out->stale) {
        co_return core::fail(make_failure(Failure::Wire, "the server closed the connection before answering"));
      }
      used = std::move(c);
      co_return out;
    }
  }

  // Hops until an answer that is not a redirect to follow; `url` ends as the URL that
  // answered.
  asio::awaitable<Result<Outcome>> follow(Request& request, Timing timing, BodyLimits limits, bool stream_body,
                                          std::shared_ptr<Conn>& used, std::string& url) {
    bool following = options.follow_redirects;
    int hops = 0;
    for (;;) {
      auto target = detail::parse_target(url);
      if (!target) co_return core::fail(make_failure(Failure::InvalidRequest, target.error().message()));
      auto out = co_await hop(request, *target, timing, limits, stream_body, following, used);
      if (!out) co_return core::fail(out.error());
      if (!out->location) co_return out;
      if (++hops > options.max_redirects) {
        co_return core::fail(make_failure(Failure::Redirects,
                                          fmt::format("too many redirects (more than {})", options.max_redirects)));
      }
      auto next = detail::resolve_location(url, *out->location);
      if (!next) co_return core::fail(make_failure(Failure::Redirects, next.error().message()));
      auto next_target = detail::parse_target(*next);
      if (!next_target) co_return core::fail(make_failure(Failure::Redirects, next_target.error().message()));
      // Credentials meant for one origin never travel to another.
      if (next_target->origin != target->origin) {
        request.headers.remove("authorization");
        request.headers.remove("cookie");
        request.headers.remove("proxy-authorization");
      }
      request.headers.remove("host");
      bool to_get = out->status == 303 ? request.method != "HEAD"
                                       : (out->status == 301 || out->status == 302) && request.method == "POST";
      if (to_get) {
        request.method = "GET";
        request.body = {};
        request.headers.remove("content-type");
        request.headers.remove("content-encoding");
      }
      url = std::move(*next);
    }
  }

  Timing timing_for(const Request& r, Clock::time_point start) const {
    Timing timing;
    timing.whole = r.timeout ? r.timeout : options.request_timeout;
    if (timing.whole) timing.deadline = start + *timing.whole;
    return timing;
  }
};

namespace {

// Every client's pool, for fork(): the forking thread holds each pool's lock across the fork,
// so that no pool is caught half-changed by a thread that does not exist in the child.
struct PoolRegistry {
  std::mutex mutex;
  std::unordered_set<Client::Impl*> impls;
};

void lock_pools_for_fork();
void unlock_pools_after_fork();

// Made at load, not on first use: registering the fork handlers waits for a fork() in progress,
// and a guarded static's guard held across that fork would stay taken for good in the child.
PoolRegistry* const g_pools = [] {
  auto* r = new PoolRegistry();  // never destroyed: pools may outlive static destruction
  pthread_atfork(lock_pools_for_fork, unlock_pools_after_fork, unlock_pools_after_fork);
  return r;
}();

PoolRegistry& pools() { return *g_pools; }

void lock_pools_for_fork() {
  auto& r = pools();
  r.mutex.lock();
  for (auto* impl : r.impls) impl->mutex.lock();
}

void unlock_pools_after_fork() {
  auto& r = pools();
  for (auto* impl : r.impls) impl->mutex.unlock();
  r.mutex.unlock();
}

}  // namespace

Client::Impl::Impl() {
  auto& r = pools();
  std::lock_guard lock(r.mutex);
  r.impls.insert(this);
}

Client::Impl::~Impl() {
  {
    auto& r = pools();
    std::lock_guard lock(r.mutex);
    r.impls.erase(this);
  }
  // A child leaves the parent's sockets as they are (see Conn::forget).
  std::lock_guard lock(mutex);
  leave_inherited_locked();
}

void PoolPurge::shutdown() {
  std::vector<std::weak_ptr<Client::Impl>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.swap(clients_);
  }
  for (auto& w : clients) {
    if (auto impl = w.lock()) impl->purge(&context());
  }
}

// ---- streams ------------------------------------------------------------------------

namespace {

// What a pull works on, shared with it: a pull that its caller stopped awaiting (a cancelled
// read) keeps running on the connection's strand until its read completes, so the connection,
// the parser and the timing stay alive until it has.
struct LiveState {
  std::shared_ptr<Client::Impl> impl;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<Parser> parser;
  Timing timing;
  bool released = false;  // the body was read to its end; touched on the strand only
  // A piece parsed from what had arrived, for the next pull to answer.
  std::optional<Result<std::optional<std::string>>> early;
};

class LiveStream final : public BodyStream {
 public:
  LiveStream(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Conn> conn, std::unique_ptr<Parser> parser,
             Timing timing)
      : strand_(conn->strand), on_caller_(impl->options.on_caller_strand) {
    if (auto len = parser->content_length()) length_ = *len;
    st_ = std::make_shared<LiveState>(LiveState{std::move(impl), std::move(conn), std::move(parser), timing});
  }

  ~LiveStream() override { finish(false); }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (!st_) co_return std::optional<std::string>();
    Result<std::optional<std::string>> r = std::optional<std::string>();
    if (on_caller_) {
      r = co_await pull(st_);
    } else {
      auto op = pull(st_);
      r = co_await core::await_on_strand(strand_, std::move(op));
    }
    if (!r) {
      finish(false);
      co_return core::fail(r.error());
    }
    if (!*r) {
      // The pull that saw the end handed the connection back already.
      if (st_->released) {
        st_.reset();
      } else {
        finish(true);
      }
    }
    co_return r;
  }

  asio::awaitable<Result<std::string>> read_all(std::uint64_t cap) override {
    std::string out;
    if (auto len = content_length(); len && *len > cap) {
      finish(false);
      co_return core::fail(make_failure(
          Failure::TooLarge, fmt::format("response body of {} bytes exceeds {} bytes", *len, cap), Stage::AfterHead));
    }
    for (;;) {
      auto piece = co_await next();
      if (!piece) co_return core::fail(piece.error());
      if (!*piece) co_return out;
      if (out.size() + (*piece)->size() > cap) {
        finish(false);
        co_return core::fail(
            make_failure(Failure::TooLarge, fmt::format("response body exceeds {} bytes", cap), Stage::AfterHead));
      }
      out += **piece;
    }
  }

  std::optional<std::uint64_t> content_length() const override {
    if (!length_) return std::nullopt;
    return *length_;
  }

  bool at_hand() override {
    if (!on_caller_ || !st_) return false;
    auto& st = *st_;
    if (st.early || st.released || !st.parser || st.parser->is_done()) return true;
    auto piece = blank_piece(*st.parser);
    auto got = st.impl->take_at_hand(*st.conn, *st.parser, piece.data(), piece.size(), st.timing);
    if (!got) return false;
    if (!*got) {
      st.early.emplace(core::fail(got->error()));
    } else if (**got > 0) {
      piece.resize(**got);
      st.early.emplace(std::optional<std::string>(std::move(piece)));
    }
    return true;
  }

 private:
  // A piece as large as what the announced length leaves, up to 64 KiB; the read writes it
  // before anything looks at it: no zero fill first.
  static std::string blank_piece(Parser& p) {
    std::size_t size = kPiece;
    if (auto left = p.content_length_remaining()) size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, kPiece));
    std::string piece;
    piece.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    return piece;
  }

  static asio::awaitable<Result<std::optional<std::string>>> pull(std::shared_ptr<LiveState> st) {
    try {
      if (st->early) {
        auto early = std::move(*st->early);
        st->early.reset();
        co_return early;
      }
      if (st->released || !st->parser) co_return std::optional<std::string>();
      std::string piece = blank_piece(*st->parser);
      auto& c = *st->conn;
      Result<std::size_t> got = std::size_t{0};
      if (c.tls) {
        got = co_await st->impl->read_piece(*c.tls, c, *st->parser, piece.data(), piece.size(), st->timing);
      } else {
        got = co_await st->impl->read_piece(*c.plain, c, *st->parser, piece.data(), piece.size(), st->timing);
      }
      if (!got) co_return core::fail(got.error());
      if (*got == 0) {
        // The body is complete: free the connection here, on its strand, so the next request
        // can have it at once.
        st->released = true;
        if (st->parser->keep_alive()) {
          st->impl->release(st->conn);
        } else {
          c.close();
        }
        co_return std::optional<std::string>();
      }
      piece.resize(*got);
      co_return std::optional<std::string>(std::move(piece));
    } catch (const std::exception& e) {
      co_return core::fail(make_failure(Failure::Wire, e.what(), Stage::AfterHead));
    }
  }

  // Hands the connection back to the pool or closes it, on its strand (where its timer lives
  // and where a pull may still be reading); a body read to its end was handed back already.
  void finish(bool clean) {
    if (!st_) return;
    auto done = [st = std::move(st_), clean]() {
      if (st->released) return;
      if (clean && st->parser && st->parser->keep_alive()) {
        st->impl->release(st->conn);
      } else {
        st->conn->close();
      }
    };
    asio::post(strand_, std::move(done));
  }

  asio::strand<asio::any_io_executor> strand_;
  bool on_caller_ = false;  // pulls run on the caller's executor
  std::optional<std::uint64_t> length_;
  std::shared_ptr<LiveState> st_;
};

// A switched connection; every operation runs on the connection's strand, or on the
// caller's executor for a client that runs there.
class UpgradedConn final : public Upgraded {
 public:
  UpgradedConn(std::shared_ptr<Conn> conn, bool on_caller) : conn_(std::move(conn)), on_caller_(on_caller) {
    auto data = conn_->buffer.data();
    leftover_.assign(static_cast<const char*>(data.data()), data.size());
    conn_->buffer.consume(data.size());
  }

  ~UpgradedConn() override {
    auto c = std::move(conn_);
    auto strand = c->strand;
    auto drop = [c]() { c->close(); };
    asio::post(strand, std::move(drop));
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (sent_ < leftover_.size()) {
      auto n = std::min(into.size(), leftover_.size() - sent_);
      std::copy_n(leftover_.data() + sent_, n, into.data());
      sent_ += n;
      if (sent_ == leftover_.size()) std::string().swap(leftover_);
      co_return n;
    }
    // Awaited where it runs, the read fills the caller's buffer.
    if (on_caller_) co_return co_await read_into(conn_, asio::buffer(into.data(), into.size()));
    // Otherwise it fills a buffer of its own: a read its caller stopped awaiting may still complete.
    auto strand = conn_->strand;
    auto op = read_on(conn_, into.size());
    auto got = co_await core::await_on_strand(strand, std::move(op));
    if (!got) co_return core::fail(got.error());
    std::copy(got->begin(), got->end(), reinterpret_cast<char*>(into.data()));
    co_return got->size();
  }

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override {
    if (on_caller_) co_return co_await write_from(conn_, asio::buffer(bytes.data(), bytes.size()));
    auto strand = conn_->strand;
    auto op = write_on(conn_, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    co_return co_await core::await_on_strand(strand, std::move(op));
  }

  asio::awaitable<Result<void>> shutdown_write() override {
    if (on_caller_) co_return co_await shutdown_on(conn_);
    auto strand = conn_->strand;
    auto op = shutdown_on(conn_);
    co_return co_await core::await_on_strand(strand, std::move(op));
  }

 private:
  static core::Error failure(const error_code& ec) {
    return core::Error::make(core::ErrorKind::Unexpected, ec.message());
  }

  // Some bytes into `into`; 0 once the server has ended its side.
  static asio::awaitable<Result<std::size_t>> read_into(std::shared_ptr<Conn> c, asio::mutable_buffer into) {
    error_code ec;
    std::size_t n = 0;
    if (c->tls) {
      n = co_await c->tls->async_read_some(into, asio::redirect_error(kAwait, ec));
    } else {
      // No deadline is set on a switched connection: its socket may be read directly.
      n = co_await c->plain->socket().async_read_some(into, asio::redirect_error(kAwait, ec));
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
    if (ec) co_return core::fail(failure(ec));
    co_return n;
  }

  static asio::awaitable<Result<std::string>> read_on(std::shared_ptr<Conn> c, std::size_t size) {
    std::string piece(size, '\0');
    auto n = co_await read_into(c, asio::buffer(piece));
    if (!n) co_return core::fail(n.error());
    piece.resize(*n);
    co_return piece;
  }

  static asio::awaitable<Result<void>> write_from(std::shared_ptr<Conn> c, asio::const_buffer bytes) {
    error_code ec;
    if (c->tls) {
      co_await asio::async_write(*c->tls, bytes, asio::redirect_error(kAwait, ec));
    } else {
      // No deadline is set on a switched connection: its socket may be written directly.
      ec = co_await write_now(c->plain->socket(), bytes);
    }
    if (ec) co_return core::fail(failure(ec));
    co_return Result<void>{};
  }

  static asio::awaitable<Result<void>> write_on(std::shared_ptr<Conn> c, std::string bytes) {
    co_return co_await write_from(c, asio::buffer(bytes));
  }

  // The TCP writing side is shut: over TLS without a close_notify, whose exchange would wait
  // for the server's.
  static asio::awaitable<Result<void>> shutdown_on(std::shared_ptr<Conn> c) {
    error_code ec;
    c->lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return core::fail(failure(ec));
    co_return Result<void>{};
  }

  std::shared_ptr<Conn> conn_;
  bool on_caller_ = false;
  std::string leftover_;
  std::size_t sent_ = 0;
};

class EmptyStream final : public BodyStream {
 public:
  asio::awaitable<Result<std::optional<std::string>>> next() override { co_return std::optional<std::string>(); }
  asio::awaitable<Result<std::string>> read_all(std::uint64_t) override { co_return std::string(); }
  std::optional<std::uint64_t> content_length() const override { return 0; }
};

}  // namespace

// ---- the public face ----------------------------------------------------------------------

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  std::vector<std::shared_ptr<Conn>> left;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->leave_inherited_locked();
    for (auto& [origin, list] : impl_->idle) {
      for (auto& c : list) left.push_back(std::move(c));
    }
    impl_->idle.clear();
  }
  for (auto& c : left) c->close();
}

Result<std::shared_ptr<Client>> Client::make(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  if (impl->options.max_redirects < 0) impl->options.max_redirects = 0;
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

const ClientOptions& Client::options() const noexcept { return impl_->options; }

std::uint64_t Client::connections_opened() const noexcept {
  return impl_->opened.load(std::memory_order_relaxed);
}

asio::awaitable<Result<Response>> Client::send(Request request, BodyLimits limits) {
  auto impl = impl_;
  auto timing = impl->timing_for(request, Clock::now());
  std::shared_ptr<Conn> used;
  std::string url = request.url;
  auto out = co_await impl->follow(request, timing, limits, false, used, url);
  if (!out) co_return core::fail(out.error());
  co_return Response{out->status, std::move(out->headers), std::move(out->body), std::move(url)};
}

asio::awaitable<Result<StreamingResponse>> Client::open(Request request, Duration idle, HeadWait head) {
  auto impl = impl_;
  auto now = Clock::now();
  auto timing = impl->timing_for(request, now);
  timing.idle = idle;
  Timing head_timing = timing;
  if (head == HeadWait::WholeRequest) head_timing.idle.reset();
  if (head == HeadWait::FromSending) {
    timing.deadline.reset();
    timing.whole.reset();
    head_timing = Timing{};
    head_timing.deadline = now + idle;
    head_timing.whole = idle;
  }
  std::shared_ptr<Conn> used;
  std::string url = request.url;
  auto out = co_await impl->follow(request, head_timing, {}, true, used, url);
  if (!out) co_return core::fail(out.error());
  StreamingResponse resp;
  resp.status = out->status;
  resp.headers = std::move(out->headers);
  resp.url = std::move(url);
  if (out->upgraded) {
    resp.upgrade = std::make_unique<UpgradedConn>(std::move(used), impl->options.on_caller_strand);
    resp.body = std::make_unique<EmptyStream>();
  } else if (out->parser) {
    resp.body = std::make_unique<LiveStream>(impl, std::move(used), std::move(out->parser), timing);
  } else {
    resp.body = std::make_unique<EmptyStream>();  // the exchange already freed the connection
  }
  co_return resp;
}

}  // namespace tarnwick::edges::http
