// Internal: opening a TCP socket for each connection attempt.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "edges/system/sockets.hpp"

namespace tarnwick::edges::http::detail {

// Closes whatever the socket held and opens it for the endpoint's protocol, close-on-exec from
// its making. Opening apart from connecting keeps the system's reason when it fails ("Too many
// open files"): Asio's connect over a list of endpoints reports a socket it could not open as
// a cancelled operation.
inline boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket,
                                             const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.close(ec);
  return open_no_inherit(socket, endpoint.protocol());
}

}  // namespace tarnwick::edges::http::detail
