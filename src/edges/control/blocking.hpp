// Runs blocking work (a credentials provider, a build preparation) on the shared runtime's
// blocking pool and resumes the awaiting coroutine on its own executor with the result.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edges/runtime/captured.hpp"
#include "edges/runtime/shared_runtime.hpp"

namespace tarnwick::edges {

// An exception that ends `work` is rethrown in the awaiting coroutine: dropping it on the
// pool thread would leave the awaiter suspended for good.
template <class T>
boost::asio::awaitable<T> run_blocking(std::move_only_function<T()> work) {
  namespace asio = boost::asio;
  auto runtime = shared_runtime();
  if (!runtime) co_return work();  // no pool to hand it to: run in place
  SharedRuntime* rt = *runtime;
  auto initiate = [rt, work = std::move(work)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto job = [handler = std::move(handler), work = std::move(work), ex]() mutable {
      Captured<T> done = capture<T>(work);
      auto deliver = [handler = std::move(handler), done = std::move(done)]() mutable {
        std::move(handler)(done.failure, std::move(done.value));
      };
      asio::post(ex, std::move(deliver));
    };
    rt->spawn_blocking(std::move(job));
  };
  std::optional<T> out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<T>)>(
      std::move(initiate), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace tarnwick::edges
