// Work a blocking call's operation hands to its own thread between the loop's handlers: a
// Python callback, which may fork.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edges/runtime/captured.hpp"
#include "edges/runtime/caller_loop.hpp"
#include "edges/runtime/fork_generation.hpp"

namespace tarnwick::edges {

// Runs `fn` on the thread that drives the blocking call this operation belongs to, from the
// loop's own queue, so that no frame of the operation is below it, and resumes the operation
// with its answer. A child of fork() made inside `fn` comes back to that queue with the call
// unresumed: the operation, its reactor and its sockets are the parent's, and the child leaves
// the call (see CallerLoop::run_until) without touching them. Off a blocking call's thread `fn`
// runs in place. An exception from `fn` is rethrown in the operation.
template <class T>
asio::awaitable<T> between_steps(std::move_only_function<T()> fn) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<CallerExecutor> call = caller_executor_of(ex);
  if (!call || !call->loop().driving_here(call->call())) co_return fn();
  auto initiate = [loop = call->shared_loop(), id = call->call(), fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    auto job = [handler = std::move(handler), fn = std::move(fn), generation = fork_generation()]() mutable {
      Captured<T> done = capture<T>(fn);
      if (fork_generation() != generation) {
        // Kept, never resumed nor destroyed: destroying the operation would close the parent's
        // sockets through the parent's reactor.
        new Handler(std::move(handler));
        return;
      }
      auto resume_on = asio::get_associated_executor(handler);
      auto resume = [handler = std::move(handler), done = std::move(done)]() mutable {
        std::move(handler)(done.failure, std::move(done.value));
      };
      asio::dispatch(resume_on, std::move(resume));
    };
    loop->post(id, std::move(job));
  };
  std::optional<T> out =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
          std::move(initiate), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace tarnwick::edges
