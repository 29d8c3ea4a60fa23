// The module's TCP sockets from their making to their end.
//
// Made close-on-exec: Asio's open() and accept() set no SOCK_CLOEXEC, and a flag set a moment
// later leaves a window in which a program another thread spawns (a credential_process, the
// user's subprocess) inherits the descriptor and keeps its connection or port for as long as
// it runs.
//
// Ended for every process that holds the descriptor: after fork() a child holds a copy of each,
// and a close() ends nothing while a copy lives (the port stays in LISTEN, the peer sees no end
// of stream). shutdown() acts on the socket itself. Only the process that owns a connection
// ends it: a child closes what it inherited and no more.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>

#include "edges/runtime/owner_process.hpp"

namespace tarnwick::edges {

// Hands the descriptor `fd` to `socket` (a tcp::socket or tcp::acceptor, closed), or closes it
// when Asio cannot take it.
template <class Socket>
boost::system::error_code adopt_or_close(Socket& socket, const boost::asio::ip::tcp& protocol, int fd) {
  boost::system::error_code ec;
  try {
    socket.assign(protocol, fd, ec);
  } catch (const std::exception&) {  // the reactor could not make room for it
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
  if (ec) ::close(fd);
  return ec;
}

// Opens `socket` (a tcp::socket or tcp::acceptor, closed) for `protocol`, close-on-exec and
// non-blocking from its making. The error is the system's, as Asio's open() reports it.
template <class Socket>
boost::system::error_code open_no_inherit(Socket& socket, const boost::asio::ip::tcp& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  return adopt_or_close(socket, protocol, fd);
}

// Takes one connection off `listener`'s queue, close-on-exec and non-blocking from its making:
// its descriptor, with `peer` set, or -1 with the error (would_block when none is waiting).
inline int accept_no_inherit(int listener, boost::asio::ip::tcp::endpoint& peer, boost::system::error_code& ec) {
  for (;;) {
    socklen_t size = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(listener, peer.data(), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      peer.resize(size);
      ec = {};
      return fd;
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    if (ec == boost::asio::error::try_again) ec = boost::asio::error::would_block;
    return -1;
  }
}

// Ends a listener or a connection for every process that holds it, then closes it here: a
// listener's port is free and refuses connections at once, a connection's peer sees its end
// of stream. For what this process owns only.
template <class Socket>
void end_for_all(Socket& socket) {
  if (!socket.is_open()) return;
  ::shutdown(socket.native_handle(), SHUT_RDWR);  // a listener stops listening (Linux)
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Ends a connection with a reset for every process that holds it, then closes it here; the
// error when no reset could be arranged at all. Linger 0 resets at the last close only; a disconnect
// (connect() to AF_UNSPEC, which Linux's TCP answers with a reset) resets the connection
// itself. For a connection this process owns only.
inline boost::system::error_code reset_for_all(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  if (!socket.is_open()) return ec;
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (::connect(socket.native_handle(), &unspecified, sizeof unspecified) != 0) {
    // Not disconnected: a reset once no copy is left, as a plain close with linger 0 gives.
    socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  return ec;
}

// Ends the connection `socket` holds when the guard goes, unless it was closed or moved out
// first: for a socket held across a wait at which its task may be cut (its frame destroyed).
// Declared after the socket, so that it goes first. Ends nothing in a child of fork(), which
// closes the copy it inherited and no more.
class EndOnDrop {
 public:
  explicit EndOnDrop(boost::asio::ip::tcp::socket& socket) noexcept : socket_(socket) {}
  EndOnDrop(const EndOnDrop&) = delete;
  EndOnDrop& operator=(const EndOnDrop&) = delete;
  ~EndOnDrop() {
    if (owner_.is_this_process()) end_for_all(socket_);
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  OwnerProcess owner_;
};

}  // namespace tarnwick::edges
