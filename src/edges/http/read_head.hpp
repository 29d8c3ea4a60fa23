// Reading an HTTP head into a Beast parser with as few turns of the reactor as the bytes allow.
#pragma once

#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick::edges::http {

// Reads until `parser` holds a whole head, as Beast's `async_read_header` does and with its
// errors (end_of_stream before any byte, partial_message inside a head, buffer_overflow when
// the buffer is full, the parser's own). What `buffer` holds is parsed first and, when
// `direct` is given (the socket under `stream`, which is put in non-blocking mode), what the
// socket has at once is read in the caller's turn: only a wait for bytes still to come goes
// through `stream`'s asynchronous read (and its deadline), so a head that has arrived costs
// no posted completion.
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> read_head(Stream& stream, boost::asio::ip::tcp::socket* direct,
                                                            boost::beast::flat_buffer& buffer, Parser& parser) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  // A socket that cannot be made non-blocking is only read asynchronously.
  if (direct && !direct->non_blocking()) {
    direct->non_blocking(true, ec);
    if (ec) direct = nullptr;
    ec = {};
  }
  for (;;) {
    if (parser.is_header_done()) co_return ec;
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec) continue;
      ec = {};
    }
    const auto size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    asio::mutable_buffer space;
    try {
      space = buffer.prepare(size);
    } catch (const std::length_error&) {
      co_return bhttp::error::buffer_overflow;
    }
    std::size_t n = 0;
    bool wait = direct == nullptr;
    if (direct) {
      n = direct->read_some(space, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        wait = true;
      }
    }
    if (wait) n = co_await stream.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

}  // namespace tarnwick::edges::http
