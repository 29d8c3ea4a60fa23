// The blocking-call driver's receive from a shared receiving end (the iterator step of the
// output streams), kept apart so that only the streams compile the queue's machinery.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/receive_queue.hpp"
#include "python/blocking.hpp"

namespace tarnwick::python {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> receive_op(typename core::ReceiveQueue<T>::Step step) {
  core::async_detail::error_code ec;  // eof: the end
  auto got = co_await core::ReceiveQueue<T>::async_receive(std::move(step),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return got;
}
}  // namespace detail

// The next item of a shared receiving end from a Python thread: one poll with the interpreter
// lock held (an item already there costs no wait), and only otherwise the same place in the
// line awaited without it. Nothing at the end.
template <class T>
std::optional<T> receive_blocking(const std::shared_ptr<core::ReceiveQueue<T>>& queue) {
  typename core::ReceiveQueue<T>::Step step(queue);
  auto now = step.poll(nullptr);
  if (!now.pending()) return std::move(now.value);
  return block_on_shared_runtime(detail::receive_op<T>(std::move(step)));
}

}  // namespace tarnwick::python
