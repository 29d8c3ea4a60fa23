// Internal: opening a TCP socket for each connection attempt.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick::edges::http::detail {

// Closes whatever the socket held and opens it for the endpoint's protocol. Opening apart
// from connecting keeps the system's reason when it fails ("Too many open files"): Asio's
// connect over a list of endpoints reports a socket it could not open as a cancelled
// operation.
inline boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.close(ec);
  ec = {};
  socket.open(endpoint.protocol(), ec);
  return ec;
}

}  // namespace tarnwick::edges::http::detail
