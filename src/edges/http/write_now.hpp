// Writing to a TCP socket without a turn of the reactor when the socket takes the bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick::edges::http {

// Writes all of `buffers` to `socket`: at once, in the caller's turn, as far as the socket
// takes them (an asynchronous write completes through a posted handler even when the
// socket took everything at once); the rest asynchronously. Puts the socket in non-blocking
// mode, which changes nothing for its asynchronous operations.
template <class Socket, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_now(Socket& socket, Buffers buffers) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t n = 0;
  if (ec) {
    ec = {};  // a socket that cannot be made non-blocking is written asynchronously
  } else {
    n = socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec || n == asio::buffer_size(buffers)) co_return ec;
  }
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(n);
  co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace tarnwick::edges::http
