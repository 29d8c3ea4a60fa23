#include "edges/serve/listener.hpp"

#include <fmt/format.h>

#include "edges/system/sockets.hpp"

namespace tarnwick::edges::serve {

namespace asio = boost::asio;
using boost::system::error_code;

std::string socket_address_text(const tcp::endpoint& address) {
  auto host = address.address().to_string();
  if (address.address().is_v6()) return fmt::format("[{}]:{}", host, address.port());
  return fmt::format("{}:{}", host, address.port());
}

core::Result<tcp::acceptor> bind_local_listener(asio::any_io_executor executor, const tcp::endpoint& bind) {
  tcp::acceptor listener(executor);
  error_code ec;
  // Each step explicit: the acceptor's convenience constructor would set address reuse itself.
  ec = open_no_inherit(listener, bind.protocol());
  if (!ec) listener.non_blocking(true, ec);
#ifdef __linux__
  // Linux refuses a bind to a port in TIME_WAIT without this, while it still refuses a port
  // that a live listener holds; SO_REUSEPORT, which would share that port, stays off. It also
  // lets a new listener have the port of one that was shut down while a child of fork() still
  // holds a copy of it (see end_for_all): with the flag on both, a listener that no longer
  // listens keeps nobody off the port.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) listener.bind(bind, ec);
  if (!ec) listener.listen(128, ec);
  if (ec) {
    error_code ignored;
    listener.close(ignored);
    return core::fail(core::Error::invalid_arg(
        fmt::format("could not bind {}: {}. Another process is probably already listening there; pass a different "
                    "local port.",
                    socket_address_text(bind), ec.message())));
  }
  return listener;
}

core::Result<tcp::endpoint> read_local_address(const tcp::acceptor& listener) {
  error_code ec;
  auto address = listener.local_endpoint(ec);
  if (ec) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        fmt::format("the listener has no address: {}", ec.message())));
  }
  return address;
}

}  // namespace tarnwick::edges::serve
