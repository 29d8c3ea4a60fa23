// Runs one awaitable to its end on a fresh io_context and answers its value; an exception
// it threw is rethrown.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto done = [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  };
  boost::asio::co_spawn(io, std::move(op), done);
  io.run();
  return std::move(*out);
}

}  // namespace tarnwick::testing
