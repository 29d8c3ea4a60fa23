// Runs blocking work (a credentials provider) on the shared runtime's blocking pool and
// resumes the awaiting coroutine on its own executor with the result.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edges/runtime/shared_runtime.hpp"

namespace tarnwick::edges {

template <class T>
boost::asio::awaitable<T> run_blocking(std::move_only_function<T()> work) {
  namespace asio = boost::asio;
  auto runtime = shared_runtime();
  if (!runtime) co_return work();  // no pool to hand it to: run in place
  SharedRuntime* rt = *runtime;
  auto initiate = [rt, work = std::move(work)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto job = [handler = std::move(handler), work = std::move(work), ex]() mutable {
      T out = work();
      auto deliver = [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      };
      asio::post(ex, std::move(deliver));
    };
    rt->spawn_blocking(std::move(job));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate),
                                                                                  asio::use_awaitable);
}

}  // namespace tarnwick::edges
