// The only forward file that includes Beast: its request parser. Responses are written by
// hand (a status line, the fields, then a sized, chunked or close-delimited body), which
// keeps this translation unit small.
#include "edges/forward/http_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "edges/clock/clock.hpp"
#include "edges/forward/rules.hpp"
#include "edges/forward/watchdog.hpp"
#include "edges/http/read_head.hpp"
#include "edges/http/write_now.hpp"
#include "edges/system/sockets.hpp"

namespace tarnwick::edges::forward {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

namespace {

using HeadParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::string_body>;

// What every request of the connection shares.
struct Conn {
  Conn(tcp::socket s, asio::any_io_executor strand, std::shared_ptr<const app::ClockPort> clock)
      : socket(std::move(s)), buffer(kServerBuffer), dog(std::move(strand), std::move(clock)) {}
  tcp::socket socket;
  EndOnDrop ends{socket};  // a connection cut while served ends for its client too
  beast::flat_buffer buffer;
  Watchdog dog;

  void cancel_reads() {
    error_code ignored;
    socket.cancel(ignored);
  }
  std::string leftover() const {
    auto data = buffer.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
  }
};

// Beast refuses, as a malformed head, a "transfer-encoding" line after one that ends in
// "chunked"; the relay judges all of them together as the body's framing, after the Host
// check, and answers any but "chunked" alone as a malformed body. So Beast is fed a copy of
// the head in which every "transfer-encoding" line after the first carries a name of the same
// length that it does not act on: what it consumes is what was read, and those lines are
// known again by their place among the fields.
class HeadFeed {
 public:
  explicit HeadFeed(HeadParser& parser) : parser_(parser) {}

  // What `http::read_head` asks of a parser.
  bool is_header_done() const { return parser_.is_header_done(); }
  bool got_some() const { return parser_.got_some(); }
  void put_eof(error_code& ec) { parser_.put_eof(ec); }
  std::size_t put(asio::const_buffer data, error_code& ec) {
    std::string_view in(static_cast<const char*>(data.data()), data.size());
    bool earlier = coding_taken_;
    bool copied = false;
    auto rename = [&](std::size_t at) {
      if (!names_coding(in.substr(at))) return;
      if (!std::exchange(earlier, true)) return;
      if (!std::exchange(copied, true)) scratch_.assign(in);
      scratch_.replace(at, kRenamed.size(), kRenamed);
    };
    field_lines(in, past_start_line_, rename);
    auto taken = parser_.put(copied ? asio::const_buffer(scratch_.data(), scratch_.size()) : data, ec);
    auto count = [this](std::size_t at, std::string_view rest) {
      const auto ordinal = fields_taken_++;
      if (names_coding(rest.substr(at)) && std::exchange(coding_taken_, true)) renamed_.push_back(ordinal);
    };
    auto consumed = in.substr(0, taken);
    field_lines(consumed, past_start_line_, [&](std::size_t at) { count(at, consumed); });
    if (taken > 0) past_start_line_ = true;
    return taken;
  }

  // Whether the field at this place among the parsed fields is a renamed "transfer-encoding".
  bool renamed(std::size_t ordinal) const {
    return std::find(renamed_.begin(), renamed_.end(), ordinal) != renamed_.end();
  }

 private:
  static constexpr std::string_view kCoding = "transfer-encoding:";
  static constexpr std::string_view kRenamed = "x-forward-coding_";
  static_assert(kRenamed.size() + 1 == kCoding.size());

  static bool names_coding(std::string_view line) {
    return line.size() >= kCoding.size() && http::iequals(line.substr(0, kCoding.size()), kCoding);
  }

  // Calls `each` with the start of every field line in `in` up to the blank line that ends the
  // head or the end of the data; `in` starts with the request line unless `at_fields`. A line
  // starting with a space or tab continues the field above it.
  template <class F>
  static void field_lines(std::string_view in, bool at_fields, F&& each) {
    std::size_t at = 0;
    if (!at_fields) {
      auto eol = in.find("\r\n");
      if (eol == std::string_view::npos) return;
      at = eol + 2;
    }
    while (at < in.size() && in[at] != '\r') {
      if (in[at] != ' ' && in[at] != '\t') each(at);
      auto eol = in.find("\r\n", at);
      if (eol == std::string_view::npos) return;
      at = eol + 2;
    }
  }

  HeadParser& parser_;
  bool past_start_line_ = false;  // the parser has taken the request line
  std::size_t fields_taken_ = 0;  // field lines the parser has taken
  bool coding_taken_ = false;     // a "transfer-encoding" line among them
  std::vector<std::size_t> renamed_;
  std::string scratch_;
};

class ParsedBody final : public RequestBody {
 public:
  // `readable`: the request's transfer codings are none or "chunked" alone, which the parser
  // decodes; any other is never read.
  ParsedBody(std::shared_ptr<Conn> conn, std::unique_ptr<HeadParser> head, bool expects_continue, bool readable)
      : conn_(std::move(conn)), head_(std::move(head)), expects_continue_(expects_continue), readable_(readable) {}

  asio::awaitable<BodyRead> read_all(std::uint64_t cap, core::TimeSpan within) override {
    BodyRead out;
    if (!head_ || !readable_) co_return BodyRead{BodyRead::Kind::Malformed, {}};
    auto conn = conn_;
    auto head = std::move(head_);
    started_ = true;
    if (head->is_done()) {
      complete_ = true;
      co_return out;
    }
    error_code ec;
    auto on_expiry = [conn]() { conn->cancel_reads(); };
    conn->dog.arm(within, std::move(on_expiry));
    if (expects_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(conn->socket, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) {
      BodyParser parser(std::move(*head));
      parser.body_limit(cap);
      co_await bhttp::async_read(conn->socket, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) out.body = std::move(parser.get().body());
    }
    conn->dog.disarm();
    if (conn->dog.fired()) co_return BodyRead{BodyRead::Kind::TimedOut, {}};
    if (ec == bhttp::error::body_limit) co_return BodyRead{BodyRead::Kind::TooLarge, {}};
    if (ec) co_return BodyRead{BodyRead::Kind::Malformed, {}};
    complete_ = true;
    co_return out;
  }

  // Whether the connection may read the next request: the body was read to its end.
  bool complete() const { return readable_ && (complete_ || (!started_ && head_ && head_->is_done())); }

 private:
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<HeadParser> head_;
  bool expects_continue_ = false;
  bool readable_ = true;
  bool started_ = false;
  bool complete_ = false;
};

bool has_token(std::string_view list, std::string_view token) {
  bool found = false;
  for_each_list_item(list, [&](std::string_view item) { found = found || http::iequals(item, token); });
  return found;
}

bool headers_say_close(const http::Headers& headers) {
  for (auto v : headers.get_all("connection")) {
    if (has_token(v, "close")) return true;
  }
  return false;
}

std::string status_line(std::uint16_t status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") reason = "";
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

std::string head_text(std::uint16_t status, const http::Headers& headers) {
  std::string out = status_line(status);
  for (const auto& [name, value] : headers.fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// How long a closing connection keeps reading what the client still sends.
constexpr core::TimeSpan kLinger{1, 0};

// After an answer that closes the connection: the writing side ends, then what the client
// still sends (a body nobody read, the rest of a refused head) is read and dropped until it
// ends its side or a second passes, in real time. Closing with unread bytes would reset the
// connection, and a reset can overtake the answer before the client has read it.
asio::awaitable<void> linger(Conn& conn) {
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Never destroyed: a connection may still linger on a worker while the process exits.
  static const auto* real_time = new std::shared_ptr<const app::ClockPort>(std::make_shared<RuntimeClock>());
  Watchdog dog(co_await asio::this_coro::executor, *real_time);
  auto on_expiry = [&conn]() { conn.cancel_reads(); };
  dog.arm(kLinger, std::move(on_expiry));
  conn.buffer.clear();
  while (!ec) {
    auto space = conn.buffer.prepare(kServerBuffer);
    co_await conn.socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
  }
  dog.disarm();
}

// The answer the server gives on its own to a head it cannot take, before it closes.
asio::awaitable<void> refuse_head(Conn& conn, std::uint16_t status) {
  http::Headers headers;
  headers.add("content-length", "0");
  headers.add("connection", "close");
  auto text = head_text(status, headers);
  error_code ec;
  co_await asio::async_write(conn.socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await linger(conn);
}

enum class Written : std::uint8_t { KeepOpen, Close, ClientGone, BodyFailed };

struct WriteOutcome {
  Written how = Written::Close;
  std::string failure;  // BodyFailed: the body's error text
};

// The buffers of one write: the head, then the framing and data of a piece.
class Gather {
 public:
  void add(asio::const_buffer b) {
    if (b.size() > 0) parts_[count_++] = b;
  }
  // A piece as its framing sends it: chunked pieces carry their size line and CRLF.
  void add_piece(const std::string& data, bool chunked) {
    if (data.empty()) return;
    if (!chunked) {
      add(asio::buffer(data));
      return;
    }
    auto [end, cec] = std::to_chars(size_, size_ + sizeof(size_) - 2, data.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    add(asio::buffer(size_, static_cast<std::size_t>(end - size_)));
    add(asio::buffer(data));
    add(asio::buffer("\r\n", 2));
  }
  void add_last_chunk() { add(asio::buffer("0\r\n\r\n", 5)); }
  bool empty() const { return count_ == 0; }
  std::span<const asio::const_buffer> buffers() const { return {parts_.data(), count_}; }
  void clear() { count_ = 0; }

 private:
  std::array<asio::const_buffer, 5> parts_;
  std::size_t count_ = 0;
  char size_[20];
};

// Writes the answer to a request; the framing is chosen here, never taken from the handler.
// A relayed body's pieces are written as they come; a piece that has arrived already goes
// out in one write with what precedes it (the head, or the last chunk's end).
asio::awaitable<WriteOutcome> write_response(Conn& conn, LocalResponse response, bool head_request, bool http11,
                                             bool client_keeps) {
  error_code ec;
  auto& h = response.headers;
  bool close = !client_keeps || headers_say_close(h);
  const auto status = response.status;
  bool bodiless = head_request || (status >= 100 && status < 200) || status == 204 || status == 304;

  enum class Framing : std::uint8_t { None, Sized, Chunked, UntilClose } framing = Framing::None;
  if (!bodiless) {
    if (!response.stream) {
      h.set("content-length", std::to_string(response.text.size()));
      framing = Framing::Sized;
    } else if (h.contains("content-length")) {
      framing = Framing::Sized;
    } else if (http11) {
      h.add("transfer-encoding", "chunked");
      framing = Framing::Chunked;
    } else {
      framing = Framing::UntilClose;
      close = true;
    }
  } else if (!head_request && status != 304 && status != 101) {
    h.remove("content-length");
  }
  if (close && status != 101 && !headers_say_close(h)) h.add("connection", "close");
  const auto kept = close ? Written::Close : Written::KeepOpen;

  auto head = head_text(status, h);
  Gather out;
  out.add(asio::buffer(head));
  if (framing == Framing::Sized && !response.stream) {
    out.add(asio::buffer(response.text));
    ec = co_await http::write_now(conn.socket, out.buffers());
    co_return WriteOutcome{ec ? Written::ClientGone : kept, {}};
  }
  if (framing == Framing::None) {
    ec = co_await http::write_now(conn.socket, out.buffers());
    co_return WriteOutcome{ec ? Written::ClientGone : kept, {}};
  }

  const bool chunked = framing == Framing::Chunked;
  // The head waits for the first piece only when that has arrived already.
  if (!response.stream->at_hand()) {
    ec = co_await http::write_now(conn.socket, out.buffers());
    if (ec) co_return WriteOutcome{Written::ClientGone, {}};
    out.clear();
  }
  // A pull made ahead: the body's end, taken before its last piece goes out (a relayed body
  // hands its guest connection back there) and, for a chunked body, sent with it.
  std::optional<core::Result<std::optional<std::string>>> ahead;
  for (;;) {
    core::Result<std::optional<std::string>> piece = std::optional<std::string>();
    if (ahead) {
      piece = std::move(*ahead);
      ahead.reset();
    } else {
      piece = co_await response.stream->next();
    }
    if (!piece || !*piece) {
      if (piece && chunked) out.add_last_chunk();
      if (!out.empty()) {
        ec = co_await http::write_now(conn.socket, out.buffers());
        if (ec) co_return WriteOutcome{Written::ClientGone, {}};
      }
      if (!piece) co_return WriteOutcome{Written::BodyFailed, piece.error().message()};
      co_return WriteOutcome{kept, {}};
    }
    out.add_piece(**piece, chunked);
    if (response.stream->at_hand()) {
      ahead = co_await response.stream->next();
      if (*ahead && !**ahead) {
        ahead.reset();
        if (chunked) out.add_last_chunk();
        ec = co_await http::write_now(conn.socket, out.buffers());
        co_return WriteOutcome{ec ? Written::ClientGone : kept, {}};
      }
    }
    if (out.empty()) continue;
    ec = co_await http::write_now(conn.socket, out.buffers());
    if (ec) co_return WriteOutcome{Written::ClientGone, {}};
    out.clear();
  }
}

ServedConnection finish(std::shared_ptr<Conn>& conn, ServedConnection::End end, std::string failure = {}) {
  conn->dog.disarm();
  ServedConnection out{std::move(conn->socket), conn->leftover(), end, std::move(failure)};
  return out;
}

bool ascii_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

asio::awaitable<ServedConnection> serve_http(tcp::socket socket, RequestHandler handler,
                                             std::shared_ptr<const app::ClockPort> clock) {
  auto strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(std::move(socket), strand, std::move(clock));
  using End = ServedConnection::End;
  for (;;) {
    auto parser = std::make_unique<HeadParser>();
    parser->header_limit(static_cast<std::uint32_t>(kServerBuffer));
    parser->body_limit(boost::none);  // the relay sets its own cap when it reads the body
    error_code ec;
    auto on_expiry = [c = conn.get()]() { c->cancel_reads(); };
    conn->dog.arm(kHeadTimeout, std::move(on_expiry));
    // A head that has arrived (a pipelined request, or one sent while the last answer was
    // being finished) is read and parsed in this turn.
    HeadFeed feed(*parser);
    ec = co_await http::read_head(conn->socket, &conn->socket, conn->buffer, feed);
    conn->dog.disarm();
    // Beast takes bytes above 0x7F in a target, where no URL can carry them.
    if (!ec && !ascii_only(parser->get().target())) ec = bhttp::error::bad_target;
    if (ec) {
      if (conn->dog.fired()) co_return finish(conn, End::HeadTimeout, std::string(kHeadTimeoutText));
      bool nothing_pending = conn->buffer.size() == 0 && !parser->got_some();
      if (ec == bhttp::error::end_of_stream) co_return finish(conn, End::Closed);
      if ((ec == asio::error::connection_reset || ec == asio::error::eof) && nothing_pending) {
        co_return finish(conn, End::Closed);
      }
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await refuse_head(*conn, 431);
        co_return finish(conn, End::Failed, fmt::format("the request head does not fit in {} bytes", kServerBuffer));
      }
      if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
        co_return finish(conn, End::Failed, "the client closed the connection inside a request head");
      }
      if (is_parse_error(ec)) {
        co_await refuse_head(*conn, 400);
        co_return finish(conn, End::Failed, fmt::format("the request head is malformed: {}", ec.message()));
      }
      co_return finish(conn, End::Failed, fmt::format("reading a request head failed: {}", ec.message()));
    }

    const auto& head = parser->get();
    LocalRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    std::size_t ordinal = 0;
    for (const auto& f : head) {
      auto name = feed.renamed(ordinal++) ? std::string("transfer-encoding") : std::string(f.name_string());
      request.headers.add(std::move(name), std::string(f.value()));
    }
    const bool http11 = head.version() >= 11;
    const bool client_keeps = head.keep_alive();
    const bool head_request = head.method() == bhttp::verb::head;
    bool expects_continue = false;
    if (http11) {
      for (auto v : request.headers.get_all("expect")) expects_continue |= has_token(v, "100-continue");
    }
    const auto codings = request_codings(request.headers);
    const bool readable = codings == RequestCodings::None || (codings == RequestCodings::Chunked && parser->chunked());
    auto body = std::make_shared<ParsedBody>(conn, std::move(parser), expects_continue, readable);
    request.body = body;

    auto answered = co_await handler(std::move(request));
    if (!answered) {
      // Closed unanswered: the relay's own error goes back to the connection server.
      co_return finish(conn, End::Failed, std::string(kHandlerFailedText));
    }
    const bool switching = answered->status == 101;
    auto written = co_await write_response(*conn, std::move(*answered), head_request, http11,
                                           client_keeps && !switching);
    if (switching && written.how != Written::ClientGone) co_return finish(conn, End::Switched);
    switch (written.how) {
      case Written::KeepOpen:
        if (body->complete()) continue;
        co_return finish(conn, End::Closed);
      case Written::Close:
        co_await linger(*conn);
        co_return finish(conn, End::Closed);
      case Written::ClientGone:
        co_return finish(conn, End::Closed);
      case Written::BodyFailed:
        co_return finish(conn, End::Failed, fmt::format("the relayed response body failed: {}", written.failure));
    }
  }
}

}  // namespace tarnwick::edges::forward
