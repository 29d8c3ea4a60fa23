// The local TCP listener of a tunnel or port forward, bound before its serve loop starts so
// that a port that cannot be had is refused to the caller rather than ending a background task.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace tarnwick::edges::serve {

using tcp = boost::asio::ip::tcp;

// "127.0.0.1:8080", or "[::1]:8080" for IPv6.
std::string socket_address_text(const tcp::endpoint& address);

// Opens, binds and listens (backlog 128) on `bind`, registered with `executor`'s I/O driver.
// The socket is close-on-exec and non-blocking from its making. On Linux SO_REUSEADDR is set so
// that a fixed port stays bindable through TIME_WAIT and after a listener's shutdown (a child of
// fork() may still hold the old socket); a live listener still refuses the bind, and
// SO_REUSEPORT is never set. Failure, whatever the step: InvalidArg "could not bind {address}:
// {reason}. Another process is probably already listening there; pass a different local port."
core::Result<tcp::acceptor> bind_local_listener(boost::asio::any_io_executor executor, const tcp::endpoint& bind);

// The address the operating system reports for a bound listener, with the port actually bound.
// Failure: Unexpected "the listener has no address: {reason}".
core::Result<tcp::endpoint> read_local_address(const tcp::acceptor& listener);

}  // namespace tarnwick::edges::serve
