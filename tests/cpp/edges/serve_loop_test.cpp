// The serve loop and its handle over real loopback sockets, with a scripted connection task:
// the first byte a client sends says how its connection ends.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "edges/daemon/listen_address.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/serve/listener.hpp"
#include "edges/tunnel/serve.hpp"
#include "support/virtual_clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using namespace std::chrono_literals;
using edges::serve::ConnectionEnd;
using edges::serve::LoopEnd;
using edges::serve::ServeHandle;
using edges::serve::tcp;
using edges::serve::TunnelReport;
using edges::tunnel::ConnectionOutcome;
using Handle = ServeHandle<TunnelReport>;

// Reads one byte: c clean, r refused, t truncated, u unproven, f failed, x throws with a
// message, y throws without one. The end of the stream is clean.
asio::awaitable<ConnectionOutcome> scripted(tcp::socket socket, std::shared_ptr<const edges::tunnel::TunnelTarget>) {
  // The byte starts at 0, so a read that got nothing falls to the default branch.
  char byte = 0;
  boost::system::error_code ec;
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  // Any read error, including end of stream from a client that closed without sending, ends the
  // connection as clean.
  if (ec) co_return edges::tunnel::Clean{};
  switch (byte) {
    case 'r':
      co_return edges::tunnel::Refused{1011, "busy"};
    case 't':
      co_return edges::tunnel::Truncated{1000};
    case 'u':
      co_return edges::tunnel::Unproven{};
    case 'f':
      co_return edges::tunnel::failed("the tunnel handshake to port 8080 failed: refused");
    case 'x':
      // The quotes in this message appear escaped in the listed detail, as the pattern for x
      // expects.
      throw std::runtime_error("boom \"here\"");
    case 'y':
      // Throwing a value that is not an exception leaves the listed detail without a message part.
      throw 42;
    default:
      co_return edges::tunnel::Clean{};
  }
}

class ServeLoop : public ::testing::Test {
 protected:
  // Two threads run io_ so the loop and its connections make progress while the test thread blocks
  // on futures; the work guard keeps run() from returning while nothing is queued.
  ServeLoop() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServeLoop() override {
    // The handle is dropped before the guard, so the loop's shutdown still has the threads running
    // it; the joins return once io_ has no work left.
    handle_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Binds 127.0.0.1:0 and spawns the loop.
  void start(std::optional<std::uint32_t> max = std::nullopt) {
    // The scripted task ignores its target, so a default one is enough.
    start_with(std::make_shared<edges::tunnel::TunnelTarget>(), max, scripted);
  }
  void start_with(std::shared_ptr<const edges::tunnel::TunnelTarget> target, std::optional<std::uint32_t> max,
                  edges::tunnel::TunnelConnectionTask task) {
    auto started = edges::tunnel::start_tunnel(io_.get_executor(), std::move(target),
                                               *edges::check_listen_address(std::nullopt), max, std::move(task));
    ASSERT_TRUE(started) << started.error().message();
    // handle_ is set only when the tunnel started; a failed start ends the test above.
    handle_ = *started;
  }

  std::future<core::Result<TunnelReport>> stop(std::optional<core::TimeSpan> timeout = std::nullopt) {
    // The stop runs as a coroutine on io_; its timeout deadline is measured on the virtual clock_,
    // not the real one.
    return asio::co_spawn(io_, Handle::stop(handle_, timeout, clock_), asio::use_future);
  }
  TunnelReport stopped(std::optional<core::TimeSpan> timeout = std::nullopt) {
    auto f = stop(timeout);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  TunnelReport waited() {
    // wait_done answers when the loop ends by itself, as on a limit or a listener failure, without
    // asking it to stop.
    auto f = asio::co_spawn(io_, Handle::wait_done(handle_), asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return *f.get();
  }

  std::unique_ptr<tcp::socket> client() {
    auto s = std::make_unique<tcp::socket>(client_io_);
    // client_io_ is never run; the blocking connect does not need a running context.
    s->connect(handle_->local_address());
    return s;
  }
  // Sends the script byte, then waits until the loop's side has closed.
  static void ends_with(tcp::socket& s, char byte) {
    asio::write(s, asio::buffer(&byte, 1));
    char sink;
    boost::system::error_code ec;
    // Any byte received fails the expectation; an error such as end of stream or a reset means the
    // loop's side closed.
    s.read_some(asio::buffer(&sink, 1), ec);
    EXPECT_TRUE(ec) << "the loop's side sent a byte";
  }
  // Waits until the loop has reaped `n` connections: a stop would race the last ones otherwise.
  static void settle() { std::this_thread::sleep_for(50ms); }

  // The concurrency hint of 2 matches the two threads that run io_.
  asio::io_context io_{2};
  asio::io_context client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Handle> handle_;
  // A virtual clock, so a stop's deadline moves only with this clock and not with wall time.
  std::shared_ptr<test_support::VirtualClock> clock_ = std::make_shared<test_support::VirtualClock>();
};

TEST_F(ServeLoop, ALimitOfZeroRecordsLimitWithoutAccepting) {
  // With a limit of zero the loop ends before it accepts anything; the later stop answers the same
  // report instead of an error.
  start(0);
  auto report = waited();
  EXPECT_FALSE(handle_->running());
  EXPECT_EQ(report.served, 0u);
  EXPECT_EQ(report.stopped.text(), "limit");
  EXPECT_EQ(stopped(), report);
}

TEST_F(ServeLoop, StopWithNoConnectionAnswersAtOnceAndAgainEqually) {
  start();
  EXPECT_TRUE(handle_->running());
  auto first = stopped();
  // All counters zero, a default LoopEnd, which reads as stopped, and no listed ends.
  EXPECT_EQ(first, (TunnelReport{0, 0, 0, 0, 0, LoopEnd{}, {}}));
  EXPECT_EQ(first.stopped.text(), "stopped");
  EXPECT_FALSE(handle_->running());
  // Stopping an already ended loop, even with a zero timeout, answers the identical report, since
  // no connection is left to cut.
  auto second = stopped(core::TimeSpan{0, 0});
  EXPECT_EQ(second, first);
}

TEST_F(ServeLoop, EachEndIsCountedAndListedWithItsPeerInTheOrderReaped) {
  start();
  struct Row {
    char byte;
    std::optional<std::uint8_t> kind;  // none: nothing listed
    std::optional<std::uint16_t> code;
    std::string detail;  // a pattern
  };
  // A clean end has no kind because clean ends are not listed; every other row is listed in order.
  const std::vector<Row> rows = {
      {'c', std::nullopt, std::nullopt, ""},
      {'r', edges::serve::kEndRefused, 1011, "busy"},
      {'t', edges::serve::kEndTruncated, 1000, ""},
      {'u', edges::serve::kEndUnproven, std::nullopt, ""},
      {'f', edges::serve::kEndFailed, std::nullopt, "the tunnel handshake to port 8080 failed: refused"},
      {'x', edges::serve::kEndFailed, std::nullopt,
       R"(the connection's task ended abnormally: task \d+ panicked with message "boom \\"here\\"")"},
      {'y', edges::serve::kEndFailed, std::nullopt, R"(the connection's task ended abnormally: task \d+ panicked)"},
  };
  std::vector<tcp::endpoint> peers;
  for (const auto& row : rows) {
    auto c = client();
    peers.push_back(c->local_endpoint());
    // Each connection is ended and given time to be reaped before the next opens, so the reaping
    // order matches the row order.
    ends_with(*c, row.byte);
    settle();
  }
  EXPECT_TRUE(handle_->running());
  auto report = stopped();
  EXPECT_EQ(report.served, rows.size());
  // Of the seven rows r, f, x and y add to refused (4), so refused counts failed ends as well as
  // refused ones; t and u count once each.
  EXPECT_EQ(report.refused, 4u);
  EXPECT_EQ(report.truncated, 1u);
  EXPECT_EQ(report.unproven, 1u);
  // Six listed ends: every row but the clean one, which is why the loop below starts at row 1 and
  // reads ended[i - 1].
  ASSERT_EQ(report.ended.size(), rows.size() - 1);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& end = report.ended[i - 1];
    SCOPED_TRACE(rows[i].byte);
    EXPECT_EQ(end.kind, *rows[i].kind);
    EXPECT_EQ(end.code, rows[i].code);
    // regex_match must match the whole detail; \d+ stands for the task's id, which varies from run
    // to run.
    EXPECT_TRUE(std::regex_match(end.detail, std::regex(rows[i].detail))) << end.detail;
    EXPECT_EQ(end.peer, peers[i]);
  }
}

TEST_F(ServeLoop, StopWithATimeoutCutsAnIdleClient) {
  start();
  auto c = client();
  // Gives the loop time to accept the client and start its task before the stop.
  settle();
  // A zero timeout cuts the idle connection at once; the cut counts as refused and is listed as
  // failed, with a fixed detail and no code.
  auto report = stopped(core::TimeSpan{0, 0});
  EXPECT_EQ(report.served, 1u);
  EXPECT_EQ(report.refused, 1u);
  ASSERT_EQ(report.ended.size(), 1u);
  EXPECT_EQ(report.ended[0],
            (ConnectionEnd{"the connection was cut when its loop stopped", c->local_endpoint(), std::nullopt,
                           edges::serve::kEndFailed}));
  char sink;
  boost::system::error_code ec;
  // The read errors because the loop's side closed the cut socket.
  c->read_some(asio::buffer(&sink, 1), ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServeLoop, StopWithoutATimeoutWaitsForTheClientToClose) {
  start();
  auto c = client();
  settle();
  auto pending = stop();
  // Without a timeout the stop waits on the open client; still pending after 100ms shows it did
  // not cut it.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(handle_->running());
  // A new connection is no longer served: it completes into the backlog and nothing reads it.
  auto late = client();
  // Closing the client ends the scripted read with end of stream, a clean end, so nothing is
  // listed and the stop completes.
  c->close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto report = *pending.get();
  EXPECT_EQ(report.served, 1u);
  EXPECT_TRUE(report.ended.empty());
}

TEST_F(ServeLoop, ATimeoutPastTheClocksRangeCountsAsNone) {
  start();
  auto c = client();
  settle();
  // The instant clock would end any deadline it can hold at once, and cut the client.
  auto pending = stop(core::TimeSpan{std::uint64_t{1} << 62, 0});
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  c->close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get()->ended.empty());
}

TEST_F(ServeLoop, ALimitOfTwoDrainsBothAndServesNoThird) {
  start(2);
  auto a = client();
  auto b = client();
  settle();
  auto third = client();  // completes into the backlog, never served
  settle();
  EXPECT_TRUE(handle_->running());
  // After the first end the loop keeps running: it has reached its limit of two but waits for both
  // served connections to end.
  ends_with(*a, 'c');
  settle();
  EXPECT_TRUE(handle_->running());
  ends_with(*b, 'r');
  auto report = waited();
  EXPECT_FALSE(handle_->running());
  // served is 2, not 3: the third connection stayed in the backlog.
  EXPECT_EQ(report.served, 2u);
  EXPECT_EQ(report.stopped.text(), "limit");
  EXPECT_EQ(report.refused, 1u);
}

TEST_F(ServeLoop, AFailingAcceptDrainsAndReportsTheListenerFailure) {
  start();
  auto open = client();
  settle();
  // A listening socket shut down makes every accept fail with EINVAL. Found as the one
  // listening socket bound to the handle's address.
  int listener_fd = -1;
  // Descriptors 0 to 2 are the standard streams, so the scan starts at 3 and stops at the first
  // match.
  for (int fd = 3; fd < 1024 && listener_fd < 0; ++fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int listening = 0;
    socklen_t ilen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
    // The accepted connection shares the listener's local port, so SO_ACCEPTCONN is what tells
    // them apart; descriptors that are not sockets fail getsockname and are skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ilen) != 0 || !listening) continue;
    if (sa.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port) == handle_->local_address().port()) {
      listener_fd = fd;
    }
  }
  ASSERT_GE(listener_fd, 0);
  ASSERT_EQ(::shutdown(listener_fd, SHUT_RDWR), 0);
  settle();
  // The loop is still running after the failure because it drains the open connection before it
  // ends.
  EXPECT_TRUE(handle_->running());
  ends_with(*open, 'r');
  auto report = waited();
  // The end's text carries the system's message for EINVAL.
  EXPECT_EQ(report.stopped.text(), "listener-failed: the local listener stopped accepting: Invalid argument");
  EXPECT_EQ(report.served, 1u);
  ASSERT_EQ(report.ended.size(), 1u);
  EXPECT_EQ(report.ended[0].kind, edges::serve::kEndRefused);
}

TEST_F(ServeLoop, DroppingTheHandleEndsItsClientsConnection) {
  start();
  auto c = client();
  settle();
  // The observer's wait is started before the handle is dropped, so the report can still be
  // collected after the handle is gone.
  auto done = asio::co_spawn(io_, handle_->observer().wait(), asio::use_future);
  // Dropping the only handle stops the loop and cuts its open connection.
  handle_.reset();
  char sink;
  boost::system::error_code ec;
  c->read_some(asio::buffer(&sink, 1), ec);
  EXPECT_TRUE(ec);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto report = *done.get();
  EXPECT_EQ(report.stopped.text(), "stopped");
  ASSERT_EQ(report.ended.size(), 1u);
  EXPECT_EQ(report.ended[0].detail, "the connection was cut when its loop stopped");
}

// The whole road without a daemon: every connection fails to connect and is listed, and a
// verified tunnel resets its client while a plain one ends it in order.
TEST_F(ServeLoop, AConnectionThatCannotReachTheDaemonIsListedAsFailed) {
  // Binds port 0 and closes at once to get a loopback port with nobody listening, so every
  // connection to the daemon endpoint is refused.
  asio::ip::tcp::acceptor closed(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = closed.local_endpoint().port();
  closed.close();
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified);
    auto target = std::make_shared<edges::tunnel::TunnelTarget>();
    target->endpoint = "http://127.0.0.1:" + std::to_string(port);
    target->agent_token = "token";
    target->guest_port = 8080;
    if (verified) {
      core::TunnelIdentity::Half seed{}, key{};
      seed.fill(0x11);
      key.fill(0x22);
      // The fill values are arbitrary; an identity being present is what makes the tunnel
      // verified.
      target->identity.emplace(seed, key);
    }
    // With no scripted task given, the connection goes the tunnel's own way, whose handshake to
    // the closed port fails; each round replaces handle_, whose loop the previous round stopped.
    start_with(target, std::nullopt, {});
    auto c = client();
    char sink;
    boost::system::error_code ec;
    c->read_some(asio::buffer(&sink, 1), ec);
    if (verified) {
      // A verified tunnel resets its client, while a plain one closes it in order and the client
      // sees end of stream.
      EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    } else {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    }
    auto report = stopped();
    EXPECT_EQ(report.served, 1u);
    EXPECT_EQ(report.refused, 1u);
    ASSERT_EQ(report.ended.size(), 1u);
    EXPECT_EQ(report.ended[0].kind, edges::serve::kEndFailed);
    EXPECT_TRUE(report.ended[0].detail.starts_with("the tunnel handshake to port 8080 failed: ")) << report.ended[0].detail;
    EXPECT_EQ(report.proxy_token_mints, 0u);
  }
}

// Where each connection of a loop on the shared runtime ran: its task's context by the order in
// which the connections were made (the byte each client sends), and whether each socket lives
// on its task's context.
struct Placement {
  std::mutex mutex;
  // Keyed by the byte each client sent, so ordering the map gives the order in which the
  // connections were made.
  std::map<int, const asio::execution_context*> contexts;
  bool all_beside_their_sockets = true;
};

asio::awaitable<ConnectionOutcome> placed(std::shared_ptr<Placement> seen, tcp::socket socket) {
  // Taken before the read, this is the executor the task itself runs on.
  auto ex = co_await asio::this_coro::executor;
  char byte = 0;
  boost::system::error_code ec;
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(seen->mutex);
    const auto* mine = &ex.query(asio::execution::context);
    seen->contexts[byte] = mine;
    // The socket's own executor must belong to the same context as the task, or the flag is
    // cleared.
    if (mine != &socket.get_executor().query(asio::execution::context)) seen->all_beside_their_sockets = false;
  }
  // Open until the client goes, so that every connection is open while the next is accepted.
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  co_return edges::tunnel::Clean{};
}

TEST(ServeLoopOnTheRuntime, ManyOpenConnectionsSpreadOverTheWorkersEachBesideItsSocket) {
  auto rt = edges::shared_runtime();
  ASSERT_TRUE(rt) << rt.error().text;
  // One context per worker; with fewer than two there is nothing to compare.
  const unsigned workers = (*rt)->scheduler().size();
  if (workers < 2) GTEST_SKIP() << "one worker: nothing to spread over";
  auto seen = std::make_shared<Placement>();
  edges::tunnel::TunnelConnectionTask task = [seen](tcp::socket socket, std::shared_ptr<const edges::tunnel::TunnelTarget>) {
    return placed(seen, std::move(socket));
  };
  auto started = edges::tunnel::start_tunnel((*rt)->executor(), std::make_shared<edges::tunnel::TunnelTarget>(),
                                             *edges::check_listen_address(std::nullopt), std::nullopt, std::move(task));
  ASSERT_TRUE(started) << started.error().message();
  auto handle = *started;
  // All open at once: the first few stay beside the loop, the rest go to the workers in turn.
  const unsigned connections = edges::serve::kServedBeside + 2 * workers;
  asio::io_context client_io;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (unsigned i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<tcp::socket>(client_io));
    clients.back()->connect(handle->local_address());
  }
  for (unsigned i = 0; i < connections; ++i) {
    // Connection i sends byte i, which becomes its key in the placement map.
    char byte = static_cast<char>(i);
    asio::write(*clients[i], asio::buffer(&byte, 1));
  }
  // Every connection has been accepted and placed before any of them ends.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    {
      std::lock_guard lock(seen->mutex);
      if (seen->contexts.size() == connections) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // Closing every client ends each task's second read, so the stop without a timeout can complete.
  clients.clear();
  auto clock = std::make_shared<test_support::VirtualClock>();
  // block_on answers a Joined around the stop's Result, hence the two checks below: one that the
  // call ran, one that the stop succeeded.
  auto report = (*rt)->block_on(Handle::stop(handle, std::nullopt, clock));
  ASSERT_TRUE(report);
  ASSERT_TRUE(*report) << (*report).error().message();
  EXPECT_EQ((*report)->served, connections);
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->contexts.size(), connections);
  EXPECT_TRUE(seen->all_beside_their_sockets);
  std::set<const asio::execution_context*> first, distinct;
  for (const auto& [order, context] : seen->contexts) {
    // The first kServedBeside connections must all share one context, and all of them together
    // must span at least two.
    if (order < static_cast<int>(edges::serve::kServedBeside)) first.insert(context);
    distinct.insert(context);
  }
  EXPECT_EQ(first.size(), 1u) << "the first connections left the loop's worker";
  EXPECT_GE(distinct.size(), 2u) << "every connection ran on one worker's context";
}

TEST(AcceptErrors, APendingConnectionsOwnErrorIsAcceptedAgainAndOthersEndTheLoop) {
  using boost::system::error_code;
  using boost::system::system_category;
  // Errors that belong to the pending connection alone: the loop accepts again instead of ending.
  for (int e : {ECONNABORTED, EPROTO, EPERM, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH,
                EINTR}) {
    EXPECT_TRUE(edges::serve::accept_error_is_the_connections(error_code(e, system_category()))) << e;
  }
  // Errors of the listener or the process, such as running out of descriptors or memory, end the
  // loop.
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EINVAL, EBADF}) {
    EXPECT_FALSE(edges::serve::accept_error_is_the_connections(error_code(e, system_category()))) << e;
  }
  // The end's text joins the fixed prefix with the system's message for the error.
  EXPECT_EQ(edges::serve::listener_failed(error_code(EMFILE, system_category())).text(),
            "listener-failed: the local listener stopped accepting: Too many open files");
}

}  // namespace
