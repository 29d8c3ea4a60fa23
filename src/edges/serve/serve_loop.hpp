// The serve loop of a tunnel or port forward and the handle its caller holds.
//
// The loop accepts, gives each connection a task of its own, reaps the tasks as they finish
// and, once it stops accepting, drains them, records its outcome and only then raises its done
// flag. The handle and the loop share nothing else: a report slot, the done flag, a stop
// signal and a cut signal. Generic over what a connection does and what the loop reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/ports/clock.hpp"
#include "core/async/continued.hpp"
#include "core/async/first_of.hpp"
#include "core/async/join_set.hpp"
#include "core/async/race.hpp"
#include "core/async/stop.hpp"
#include "core/async/watch.hpp"
#include "core/error.hpp"
#include "core/process_lock.hpp"
#include "core/stop_slot.hpp"
#include "edges/runtime/owner_process.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/serve/report.hpp"
#include "edges/system/sockets.hpp"

namespace tarnwick::edges::serve {

namespace asio = boost::asio;

// The outcome a loop records: its report, or the error it ended with.
// Its lock is a ProcessLock: a child of fork() may read the slot of a loop of its parent's.
template <class Report>
struct ReportSlot {
  core::ProcessLock mutex;
  std::optional<core::Result<Report>> outcome;
};

// What the loop task is given of its handle.
template <class Report>
struct LoopLinks {
  std::shared_ptr<ReportSlot<Report>> slot;
  core::Watch<bool> done;
  core::StopSignal stop;
  core::StopSignal cut;
};

// Raises the done flag when it goes, however the loop task ends, so no waiter is left behind.
class DoneWriter {
 public:
  explicit DoneWriter(core::Watch<bool> done) : done_(std::move(done)) {}
  DoneWriter(const DoneWriter&) = delete;
  DoneWriter& operator=(const DoneWriter&) = delete;
  ~DoneWriter() { done_.set(true); }

 private:
  core::Watch<bool> done_;
};

// Stores the outcome (replacing whatever was there).
template <class Report>
void record_outcome(ReportSlot<Report>& slot, core::Result<Report> outcome) {
  core::ProcessLockGuard lock(slot.mutex);  // the loop records only in its own process
  if (lock) slot.outcome = std::move(outcome);
}

// A started tunnel or port forward, shared by counted reference. Its last release fires both
// signals: the loop stops accepting and cuts what is still open.
//
// The loop runs only in the process that started it. In a child of fork() the handle is a
// copy whose loop never takes a step there: it signals nothing (the loop's waiters belong to
// the parent's runtime, and the parent's listener and connections must keep serving), is not
// running, and its stop answers at once.
template <class Report>
class ServeHandle {
 public:
  // A handle for a listener bound at `local`, and the links its loop task gets.
  static std::pair<std::shared_ptr<ServeHandle>, LoopLinks<Report>> make(tcp::endpoint local) {
    auto handle = std::shared_ptr<ServeHandle>(new ServeHandle(local));
    LoopLinks<Report> links{handle->slot_, handle->done_, handle->stop_rx_, handle->cut_rx_};
    return {std::move(handle), std::move(links)};
  }

  ~ServeHandle() {
    if (!serves_here()) return;
    stop_cell_.fire();
    cut_cell_.fire();
  }
  ServeHandle(const ServeHandle&) = delete;
  ServeHandle& operator=(const ServeHandle&) = delete;

  const tcp::endpoint& local_address() const noexcept { return local_; }
  // True until the loop has raised its done flag; never waits. False in a child of fork().
  bool running() const { return serves_here() && !done_.get(); }
  // Whether the loop runs in this process: false in a child of fork().
  bool serves_here() const noexcept { return loop_process_.is_this_process(); }

  // Fires the stop signal; later calls do nothing, and so does a call in a child of fork().
  void fire_stop() {
    if (serves_here()) stop_cell_.fire();
  }
  void fire_cut() {
    if (serves_here()) cut_cell_.fire();
  }

  // Waits for the done flag, then answers a copy of the outcome.
  static asio::awaitable<core::Result<Report>> wait_done(std::shared_ptr<ServeHandle> self) {
    co_return co_await self->observer().wait();
  }

  // The outcome side alone: waiting on it keeps no handle alive.
  struct Observer {
    std::shared_ptr<ReportSlot<Report>> slot;
    core::Watch<bool> done;

    // Not a coroutine itself: the copy is taken now, not when the wait first runs.
    asio::awaitable<core::Result<Report>> wait() const { return wait_on(*this); }
    static asio::awaitable<core::Result<Report>> wait_on(Observer self) {
      co_await self.done.wait_until([](bool d) { return d; });
      co_return self.outcome();
    }
    core::Result<Report> outcome() const {
      core::ProcessLockGuard lock(slot->mutex);
      // A thread of the parent held the lock at fork() (a child): once the done flag is up it
      // was only reading, since the outcome is recorded before the flag is raised.
      if (!lock && !done.get()) {
        return core::fail(core::Error::precondition(
            "this loop was started by the parent process before fork(), and its outcome is the parent's"));
      }
      if (slot->outcome) return *slot->outcome;
      return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                          "the loop records its outcome before signalling done"));
    }
  };
  Observer observer() const { return Observer{slot_, done_}; }

  // Stops the loop and answers its outcome. Without a timeout, waits for every open connection;
  // with one, cuts what is still open when it passes and then waits for the cut to be reaped.
  // A loop already done answers at once, even with a timeout of 0. Callable any number of times.
  // In a child of fork() it answers at once too, and stops nothing: the outcome of a loop that
  // had ended before the fork, or else the report of this process's serving, which is none.
  static asio::awaitable<core::Result<Report>> stop(std::shared_ptr<ServeHandle> self,
                                                   std::optional<core::TimeSpan> timeout,
                                                   std::shared_ptr<const app::ClockPort> clock) {
    if (!self->serves_here()) co_return self->done_.get() ? self->outcome() : core::Result<Report>(Report{});
    self->fire_stop();
    if (!self->running()) co_return self->outcome();
    if (timeout && within_clock_range(*clock, *timeout)) {
      auto waited = wait_done(self);
      auto timer = clock->sleep(*timeout);
      auto answered = co_await core::race_timer(std::move(waited), std::move(timer));
      if (answered) co_return std::move(*answered);
      self->fire_cut();
    }
    co_return co_await wait_done(self);
  }

  // A copy of the outcome as it is now. A raised flag without an outcome is an internal fault.
  core::Result<Report> outcome() const { return observer().outcome(); }

 private:
  explicit ServeHandle(tcp::endpoint local) : local_(local), slot_(std::make_shared<ReportSlot<Report>>()), done_(false) {
    auto stop = stop_rx_;
    auto cut = cut_rx_;
    stop_cell_.arm([stop]() mutable { stop.trigger(); });
    cut_cell_.arm([cut]() mutable { cut.trigger(); });
  }

  // A deadline past what the clock can hold counts as none.
  static bool within_clock_range(const app::ClockPort& clock, core::TimeSpan timeout) {
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
    return timeout.seconds < limit && clock.elapsed().seconds < limit - timeout.seconds;
  }

  tcp::endpoint local_;
  std::shared_ptr<ReportSlot<Report>> slot_;
  core::Watch<bool> done_;
  core::StopSignal stop_rx_;
  core::StopSignal cut_rx_;
  core::StopSlot stop_cell_;
  core::StopSlot cut_cell_;
  OwnerProcess loop_process_;
};

// What one kind of serve loop does with its connections.
template <class Outcome, class Report>
struct ServeKind {
  // The task of one accepted connection.
  std::function<asio::awaitable<Outcome>(tcp::socket)> connection;
  // Folds a finished task's outcome, with the peer as accepted, into the kind's counters.
  std::function<void(Outcome, const tcp::endpoint&)> reap;
  // Folds a task that gave no outcome (cut, or ended abnormally) as failed with `detail`.
  std::function<void(std::string, const tcp::endpoint&)> reap_failed;
  // Builds the report once the last task is reaped; called once.
  std::function<Report(std::uint32_t served, LoopEnd)> report;
};

namespace loop_detail {

// One accept: its error, and the connection with its peer.
struct Accepted {
  boost::system::error_code ec;
  tcp::socket socket;
  tcp::endpoint peer;
};

// Shares the listener: the accept may be told to stop after the loop has returned. The
// connection's socket lives on `on`, where its task will run, and is close-on-exec from its
// making (Asio's accept would leave it inheritable): accept4, first at once, as Asio's accept
// does, then after each wait for the listener to be readable. Asio queues that wait with a
// fresh look at the listener (EPOLL_CTL_MOD), so a connection that came in between is not
// missed.
inline asio::awaitable<Accepted> accept_one(std::shared_ptr<tcp::acceptor> listener, asio::any_io_executor on) {
  tcp::endpoint peer;
  boost::system::error_code ec;
  for (;;) {
    const int fd = accept_no_inherit(listener->native_handle(), peer, ec);
    if (fd >= 0) {
      tcp::socket socket(on);
      ec = adopt_or_close(socket, peer.protocol(), fd);
      co_return Accepted{ec, std::move(socket), peer};
    }
    if (ec != asio::error::would_block) break;
    co_await listener->async_wait(tcp::acceptor::wait_read, asio::redirect_error(core::continued, ec));
    if (ec) break;
  }
  co_return Accepted{ec, tcp::socket(on), tcp::endpoint()};
}

// Completes when the signal fires; a cancelled wait ends quietly (the loop reads the signal).
inline asio::awaitable<void> signalled(core::StopSignal signal) {
  boost::system::error_code ec;
  co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace loop_detail

// While fewer than this many of a loop's connections are open, a new one stays beside the loop:
// handing it to another worker wakes that worker (tens of microseconds on a virtual machine), which
// a loop whose connections come one after another would pay for each, while its own worker is
// awake anyway.
inline constexpr std::size_t kServedBeside = 4;

// The loop itself, on a strand of its own; `run_serve_loop` is what gets spawned. Connection
// tasks run on strands of `tasks_on`, side by side; on the shared runtime, once the loop has
// kServedBeside connections open, each further connection (its socket and its task) goes to
// the next worker's context in turn, so that many connections of one loop spread over the
// workers rather than all share the loop's.
template <class Outcome, class Report>
asio::awaitable<void> serve_loop(asio::any_io_executor tasks_on, ServeKind<Outcome, Report> kind, tcp::acceptor acceptor,
                                 std::optional<std::uint32_t> max_connections, LoopLinks<Report> links) {
  auto listener = std::make_shared<tcp::acceptor>(std::move(acceptor));
  auto tasks = std::make_unique<core::JoinSet<Outcome>>(tasks_on);
  std::map<std::uint64_t, tcp::endpoint> peers;
  std::uint32_t served = 0;

  auto reap = [&](typename core::JoinSet<Outcome>::Joined joined) {
    auto node = peers.extract(joined.id);
    tcp::endpoint peer = node ? node.mapped() : tcp::endpoint();
    if (joined.aborted) {
      kind.reap_failed(std::string(kCutDetail), peer);
    } else if (joined.result.index() == 0) {
      kind.reap(std::move(std::get<0>(joined.result)), peer);
    } else {
      kind.reap_failed(abnormal_end_detail(joined.id, std::get<1>(joined.result)), peer);
    }
  };

  // Serving: the limit before every wait; then the stop, a finished task, a new connection.
  // The wait is for the first of the three; once it answers, each is looked at in that order
  // from its own state, so a stop that fired is never passed over for an accept that happens
  // to have been seen first.
  enum : std::size_t { kStop, kFinished, kAccept };
  auto loop_ex = co_await asio::this_coro::executor;
  core::FirstOf<void, void, loop_detail::Accepted> serving(loop_ex);
  serving.start<kStop>(loop_detail::signalled(links.stop));
  LoopEnd end;
  for (;;) {
    if (max_connections && served >= *max_connections) {
      end = LoopEnd{LoopEnd::Kind::Limit, {}};
      break;
    }
    if (!serving.armed<kAccept>()) {
      auto on = tasks->size() >= kServedBeside ? spread_from(tasks_on) : tasks_on;
      serving.start<kAccept>(loop_detail::accept_one(listener, std::move(on)));
    }
    if (links.stop.triggered()) {
      end = LoopEnd{LoopEnd::Kind::Stopped, {}};
      break;
    }
    if (auto joined = tasks->try_join_next()) {
      reap(std::move(*joined));
      continue;
    }
    if (serving.ready<kAccept>()) {
      auto accepted = core::value_of<loop_detail::Accepted>(serving.take<kAccept>());
      if (!accepted.ec) {
        ++served;
        auto on = accepted.socket.get_executor();
        auto id = tasks->spawn(kind.connection(std::move(accepted.socket)), on);
        peers.emplace(id, accepted.peer);
        continue;
      }
      if (accept_error_is_the_connections(accepted.ec)) continue;
      end = listener_failed(accepted.ec);
      break;
    }
    if (serving.ready<kFinished>()) serving.take<kFinished>();
    if (tasks->size() > 0 && !serving.armed<kFinished>()) serving.start<kFinished>(tasks->wait_finished());
    co_await serving.next();
  }

  // Draining: the listener stays open but is no longer served; an accept still waiting is
  // called off (one that already completed holds its connection until the listener closes).
  if (serving.armed<kAccept>() && !serving.ready<kAccept>()) {
    boost::system::error_code ignored;
    listener->cancel(ignored);
  }
  // A finished task and the cut, at random when both are in; the cut is looked at until it
  // has fired once.
  enum : std::size_t { kReap, kCut };
  core::FirstOf<void, void> draining(loop_ex);
  draining.start<kCut>(loop_detail::signalled(links.cut));
  while (tasks->size() > 0) {
    if (!draining.armed<kReap>()) draining.start<kReap>(tasks->wait_finished());
    const auto which = co_await draining.next(core::FirstPick::at_random);
    if (which == kCut) {
      draining.take<kCut>();
      tasks->cancel_all();
      continue;
    }
    draining.take<kReap>();
    if (auto joined = tasks->try_join_next()) reap(std::move(*joined));
  }
  tasks.reset();
  peers.clear();

  auto report = kind.report(served, std::move(end));
  kind = {};
  // Shut down, not only closed: a child of fork() may hold a copy, which would keep the port
  // listening (connections queued there and never served) and taken until the child exits. A
  // connection accepted after the loop stopped serving, never served, ends with it.
  if (serving.ready<kAccept>()) {
    auto left = serving.take<kAccept>();
    if (auto* accepted = std::get_if<0>(&left)) end_for_all(accepted->socket);
  }
  end_for_all(*listener);
  record_outcome(*links.slot, core::Result<Report>(std::move(report)));
}

// The spawned body: the loop, with its done flag raised however it ends. A loop that throws
// records that as an Unexpected error instead of leaving its `stop` callers waiting.
template <class Outcome, class Report>
asio::awaitable<void> run_serve_loop(asio::any_io_executor tasks_on, ServeKind<Outcome, Report> kind,
                                     tcp::acceptor listener, std::optional<std::uint32_t> max_connections,
                                     LoopLinks<Report> links) {
  DoneWriter done(links.done);
  auto slot = links.slot;
  try {
    co_await serve_loop(std::move(tasks_on), std::move(kind), std::move(listener), max_connections, std::move(links));
  } catch (const std::exception& e) {
    record_outcome(*slot, core::Result<Report>(core::fail(core::Error::make(
                              core::ErrorKind::Unexpected, std::string("the serve loop ended abnormally: ") + e.what()))));
  } catch (...) {
    record_outcome(*slot, core::Result<Report>(core::fail(
                              core::Error::make(core::ErrorKind::Unexpected, "the serve loop ended abnormally"))));
  }
}

// Spawns the loop detached on a strand of `executor`.
template <class Outcome, class Report>
void spawn_serve_loop(asio::any_io_executor executor, ServeKind<Outcome, Report> kind, tcp::acceptor listener,
                      std::optional<std::uint32_t> max_connections, LoopLinks<Report> links) {
  auto body = run_serve_loop(executor, std::move(kind), std::move(listener), max_connections, std::move(links));
  auto ignore = [](std::exception_ptr) {};
  asio::co_spawn(asio::make_strand(executor), std::move(body), std::move(ignore));
}

}  // namespace tarnwick::edges::serve
