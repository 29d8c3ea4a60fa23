// The local listener: the port the system chose, the refusals with their one message, and the
// socket's options (no inheritance, a fixed port rebindable through TIME_WAIT, never shared);
// the connections it accepts and those the module opens, close-on-exec from their making.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "edges/daemon/listen_address.hpp"
#include "edges/http/open_socket.hpp"
#include "edges/serve/listener.hpp"
#include "edges/serve/serve_loop.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using edges::serve::tcp;

// Goes through the daemon's own address check and dereferences its answer directly, so every
// caller passes text that check accepts.
tcp::endpoint address(std::string_view text) { return *edges::check_listen_address(text); }

// F_GETFD answers the descriptor flags; only the FD_CLOEXEC bit is kept, since other flag bits may
// also be set.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The serve loop's accept, its answer in a form a future can hold.
asio::awaitable<std::optional<edges::serve::loop_detail::Accepted>> accept_one(std::shared_ptr<tcp::acceptor> listener,
                                                                               asio::any_io_executor on) {
  // Passes the listener and executor through unchanged; the shared pointer keeps the acceptor
  // alive for as long as the accept is pending.
  co_return co_await edges::serve::loop_detail::accept_one(std::move(listener), std::move(on));
}

TEST(LocalListener, BindsThePortTheSystemChoseAndReadsItBack) {
  asio::io_context io;
  auto listener = edges::serve::bind_local_listener(io.get_executor(), address("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  auto bound = edges::serve::read_local_address(*listener);
  ASSERT_TRUE(bound);
  // Port 0 asked the system to choose, so a nonzero port shows the address was read back from the
  // bound socket rather than echoed from the request.
  EXPECT_NE(bound->port(), 0);
  EXPECT_EQ(edges::serve::socket_address_text(*bound), "127.0.0.1:" + std::to_string(bound->port()));

  int fd = listener->native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int reuse_port = -1;
  socklen_t len = sizeof reuse_port;
  // SO_REUSEPORT reads 0: no second socket may share this port, which the next test relies on to
  // get a refusal.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse_port, &len), 0);
  EXPECT_EQ(reuse_port, 0);
  int backlog_listening = 0;
  len = sizeof backlog_listening;
  // SO_ACCEPTCONN is 1 only once listen() has run, so binding also started listening.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &backlog_listening, &len), 0);
  EXPECT_EQ(backlog_listening, 1);
}

TEST(LocalListener, RefusesAPortAnotherListenerHolds) {
  asio::io_context io;
  auto first = edges::serve::bind_local_listener(io.get_executor(), address("127.0.0.1:0"));
  ASSERT_TRUE(first);
  auto port = edges::serve::read_local_address(*first)->port();
  auto where = "127.0.0.1:" + std::to_string(port);
  // The first listener is still open on this exact port, so this bind must fail.
  auto second = edges::serve::bind_local_listener(io.get_executor(), address(where));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), core::ErrorKind::InvalidArg);
  // The system's error text sits between the address and the fixed advice; the advice is the same
  // for every bind failure.
  EXPECT_EQ(second.error().message(),
            "could not bind " + where +
                ": Address already in use. Another process is probably already listening there; pass a different "
                "local port.");
}

TEST(LocalListener, RefusesAnAddressOfNoInterfaceWithTheSameMessage) {
  asio::io_context io;
  // TEST-NET-1: documentation only, assigned to no interface.
  auto listener = edges::serve::bind_local_listener(io.get_executor(), address("192.0.2.1:0"));
  // A different system error is expected here, so only the prefix and the advice suffix are
  // compared, not the middle.
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().kind(), core::ErrorKind::InvalidArg);
  EXPECT_TRUE(listener.error().message().starts_with("could not bind 192.0.2.1:0: ")) << listener.error().message();
  EXPECT_TRUE(listener.error().message().ends_with(
      ". Another process is probably already listening there; pass a different local port."));
}

TEST(LocalListener, WritesAnIpv6AddressInBrackets) {
  asio::io_context io;
  auto listener = edges::serve::bind_local_listener(io.get_executor(), address("[::1]:0"));
  // Hosts without an IPv6 loopback cannot bind [::1], so the test skips instead of failing.
  if (!listener) GTEST_SKIP() << "no IPv6 loopback here: " << listener.error().message();
  auto bound = edges::serve::read_local_address(*listener);
  ASSERT_TRUE(bound);
  EXPECT_EQ(edges::serve::socket_address_text(*bound), "[::1]:" + std::to_string(bound->port()));
}

TEST(LocalListener, RebindsAFixedPortThroughTimeWait) {
  asio::io_context io;
  auto listener = edges::serve::bind_local_listener(io.get_executor(), address("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  auto bound = *edges::serve::read_local_address(*listener);
  {
    tcp::socket client(io);
    client.connect(bound);
    tcp::socket served(io);
    // A full connect, accept and close cycle leaves the accepted side's port in TIME_WAIT.
    listener->accept(served);
    // The side that closes first keeps the port in TIME_WAIT: here the listener's side.
    served.shutdown(tcp::socket::shutdown_both);
    served.close();
    char byte;
    boost::system::error_code ec;
    // Blocks until the client sees the server's close; the error, expected to be end of stream, is
    // ignored.
    client.read_some(asio::buffer(&byte, 1), ec);
    client.close();
  }
  listener->close();
  // Rebinds the same fixed endpoint, not port 0, so it succeeds only if the listener allows reuse
  // through TIME_WAIT.
  auto again = edges::serve::bind_local_listener(io.get_executor(), bound);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(LocalListener, ItsConnectionsAndTheModulesOwnAreCloseOnExecFromTheirMaking) {
  asio::io_context io;
  auto bound_listener = edges::serve::bind_local_listener(io.get_executor(), address("127.0.0.1:0"));
  ASSERT_TRUE(bound_listener);
  // Moved into a shared pointer because accept_one takes shared ownership of the acceptor.
  auto listener = std::make_shared<tcp::acceptor>(std::move(*bound_listener));
  auto bound = *edges::serve::read_local_address(*listener);
  // One accept waits for its connection, the next finds one queued.
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "waits" : "queued");
    tcp::socket client(io);
    // An empty answer means the socket opened; the flag is checked before connect to show it was
    // set when the socket was made.
    ASSERT_FALSE(edges::http::detail::open_socket(client, bound));
    EXPECT_TRUE(close_on_exec(client.native_handle()));
    auto accepted = asio::co_spawn(io, accept_one(listener, io.get_executor()), asio::use_future);
    // In the waiting round poll() starts the accept and lets it park before the client connects;
    // in the queued round the connection is already in the backlog when the accept first runs.
    if (waits) io.poll();
    client.connect(bound);
    // restart() clears the stopped state a previous poll() or run() left; run() then returns once
    // the accept has completed and no work remains.
    io.restart();
    io.run();
    auto got = accepted.get();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->ec) << got->ec.message();
    EXPECT_TRUE(close_on_exec(got->socket.native_handle()));
    EXPECT_EQ(got->peer, client.local_endpoint());
  }
}

TEST(LocalListener, AListenerWithoutASocketHasNoAddress) {
  asio::io_context io;
  // An acceptor that was never opened has no socket, so reading its address yields an Unexpected
  // error rather than an exception.
  tcp::acceptor closed(io);
  auto address = edges::serve::read_local_address(closed);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().kind(), core::ErrorKind::Unexpected);
  EXPECT_TRUE(address.error().message().starts_with("the listener has no address: "));
}

}  // namespace
