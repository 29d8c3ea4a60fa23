// Driving coroutines on a test's own io_context, one ready handler at a time.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::test_support {

// Spawns `op`; its result lands in the returned cell once it completes. An exception it
// throws leaves `io.poll` (and so fails the test).
template <class T>
std::shared_ptr<std::optional<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  auto done = [out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(value));
  };
  boost::asio::co_spawn(io, std::move(op), std::move(done));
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

}  // namespace tarnwick::test_support
