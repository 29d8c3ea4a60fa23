// The one way the C++ tests drive a coroutine:
//   - `start` and `settle` on the test's own io_context, one ready handler at a time, for a
//     test that moves its virtual clock by hand between steps;
//   - `run_now` when the operation must end without time passing;
//   - `run_in_virtual_time` when the operation may wait on a virtual clock;
//   - `run_to_end` on a fresh io_context of its own, for real sockets and threads.
// An exception the operation throws leaves the driver (and so fails the test).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::test_support {

namespace driver_detail {

// co_spawn hands a default-constructed value to a completion that fails, which a Session or
// a Result has none of: the value travels boxed.
template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

}  // namespace driver_detail

// Spawns `op`; its result lands in the returned cell once it completes.
template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  auto done = [out](std::exception_ptr e, std::optional<T> value) {
    if (e) std::rethrow_exception(e);
    *out = std::move(value);
  };
  boost::asio::co_spawn(io, driver_detail::boxed(std::move(op)), std::move(done));
  return out;
}

// Runs ready handlers until none is left; waits on a virtual clock stay pending.
inline void settle(boost::asio::io_context& io) {
  for (;;) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

// Spawns `op`, settles, and answers its result (which must be there by then).
template <class T>
T run_now(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto cell = start(io, std::move(op));
  settle(io);
  if (!*cell) throw std::logic_error("the operation is still waiting");
  return std::move(**cell);
}

// Runs `op` to its end, moving `clock` (a VirtualClock) to the end of its next sleep whenever
// nothing else is ready, so a whole timed flow runs in no real time.
template <class T, class Clock>
T run_in_virtual_time(boost::asio::io_context& io, Clock& clock, boost::asio::awaitable<T> op) {
  auto cell = start(io, std::move(op));
  for (;;) {
    settle(io);
    if (*cell) return std::move(**cell);
    if (!clock.advance_to_next()) throw std::logic_error("the operation waits on nothing");
  }
}

// Runs the awaitable `make_op()` makes on a fresh io_context until no work is left, with
// `threads` threads in all. The callable is handed to co_spawn, which keeps it alive for
// as long as the coroutine runs.
template <class MakeOp>
auto run_to_end(MakeOp make_op, int threads = 1) {
  using T = typename std::invoke_result_t<MakeOp&>::value_type;
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  auto boxed = [make = std::move(make_op)]() mutable { return driver_detail::boxed(make()); };
  auto done = [&out, &failure](std::exception_ptr e, std::optional<T> value) {
    if (e) failure = e;
    out = std::move(value);
  };
  boost::asio::co_spawn(io, std::move(boxed), std::move(done));
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) others.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : others) t.join();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::logic_error("the operation never ended");
  return std::move(*out);
}

template <class T>
T run_to_end(boost::asio::awaitable<T> op, int threads = 1) {
  auto once = [op = std::move(op)]() mutable { return std::move(op); };
  return run_to_end(std::move(once), threads);
}

}  // namespace tarnwick::test_support
