// The blocking-call driver: the interpreter lock is given up for the whole wait while the
// calling thread drives the operation (its sockets and timers served by the shared
// runtime's workers), and taken back before anything is converted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "python/binding/erased_output.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/frame.hpp"

namespace tarnwick::python {

// Drives `op` to its end and returns its output (a value or an Error, for the caller to
// convert or raise with the lock held). A fault (the runtime cannot be built, blocking is
// refused on this thread, an exception escaped the operation) is thrown as an internal
// fault once the lock is held again.
ErasedOutput block_on_erased(boost::asio::awaitable<ErasedOutput> op);

template <class T>
T block_on_shared_runtime(boost::asio::awaitable<T> op) {
  ErasedOutput out = block_on_erased(erase_output(std::move(op)));
  return take_erased<T>(out);
}

namespace detail {
inline boost::asio::awaitable<core::MutexGuard> lock_op(core::AsyncMutex mutex) { co_return co_await mutex.lock(); }
}  // namespace detail

// Takes an asynchronous mutex from a Python thread: one attempt with the interpreter lock
// held, and only when the mutex is held elsewhere a blocking wait without it. A mutex that a
// child of fork() finds held for good by the parent is never waited for: an empty guard.
inline core::MutexGuard lock_blocking_unless_held_across_fork(const core::AsyncMutex& mutex) {
  core::AsyncMutex m = mutex;  // a handle on the same mutex
  if (auto g = m.try_lock()) return g;
  if (m.held_across_fork()) return {};
  return block_on_shared_runtime(detail::lock_op(std::move(m)));
}

// The same, with `refusal()` raised where the parent holds the mutex.
inline core::MutexGuard lock_blocking(const core::AsyncMutex& mutex, core::Error (*refusal)()) {
  core::MutexGuard g = lock_blocking_unless_held_across_fork(mutex);
  if (!g) {
    raise_error(refusal());
    throw ExceptionSet{};
  }
  return g;
}

}  // namespace tarnwick::python
