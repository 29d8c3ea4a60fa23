// The bind address of a local tunnel or port-forward listener.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace tarnwick::edges {

// No text: 127.0.0.1 port 0. Otherwise a literal socket address ("a.b.c.d:port" or
// "[v6]:port"), taken as it is: names are not resolved and nothing requires loopback.
// Failure: InvalidArg "{text} is not a local address to listen on, such as 127.0.0.1:0: {reason}".
core::Result<boost::asio::ip::tcp::endpoint> check_listen_address(std::optional<std::string_view> bind);

}  // namespace tarnwick::edges
