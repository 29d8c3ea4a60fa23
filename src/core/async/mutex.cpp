#include "core/async/mutex.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include "core/fork_generation.hpp"
#include "core/process_lock.hpp"

namespace tarnwick::core {

using namespace async_detail;

struct MutexGuard::State : std::enable_shared_from_this<MutexGuard::State> {
  using W = Waiter<AsyncMutex::Signature>;
  // A ProcessLock, not a std::mutex: a child of fork() may reach this state through an object it
  // inherited, and must learn at once that a parent's thread was inside it at the fork.
  ProcessLock lock;
  bool locked = false;
  std::uint64_t holder = 0;  // the fork count of the process whose task or thread holds it
  std::deque<std::shared_ptr<W>> waiters;

  // Held by a task or thread of a process this one was forked from (`lock` held).
  bool held_by_ancestor() const { return locked && holder != fork_generation(); }

  void cancel(const std::shared_ptr<W>& w) {
    Deliveries out;
    ProcessLockGuard g(lock);
    if (g && unpark(waiters, w)) out.add(w, aborted(), MutexGuard());
  }

  void release() {
    Deliveries out;
    ProcessLockGuard g(lock);
    // A guard of the parent's ending in a child: the hold and its waiters are the parent's.
    if (!g || held_by_ancestor()) return;
    if (waiters.empty()) {
      locked = false;
      return;
    }
    auto w = pop(waiters);
    out.add(w, error_code(), MutexGuard(shared_from_this()));
  }
};

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void MutexGuard::unlock() noexcept {
  if (auto s = std::move(state_)) s->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<MutexGuard::State>()) {}

MutexGuard AsyncMutex::try_lock() {
  ProcessLockGuard g(state_->lock);
  if (!g || state_->locked) return MutexGuard();
  state_->locked = true;
  state_->holder = fork_generation();
  return MutexGuard(state_);
}

bool AsyncMutex::is_locked() const {
  ProcessLockGuard g(state_->lock);
  return !g || state_->locked;
}

bool AsyncMutex::held_across_fork() const {
  ProcessLockGuard g(state_->lock);
  return !g || state_->held_by_ancestor();
}

void AsyncMutex::Initiate::start(boost::asio::any_io_executor ex,
                                    boost::asio::any_completion_handler<Signature> handler) const {
  Deliveries out;
  ProcessLockGuard g(state->lock);
  if (!g || state->held_by_ancestor()) {
    out.add(ex, std::move(handler), core::held_across_fork(), MutexGuard());
    return;
  }
  if (!state->locked) {
    state->locked = true;
    state->holder = fork_generation();
    out.add(ex, std::move(handler), error_code(), MutexGuard(state));
    return;
  }
  park(state, state->waiters, ex, std::move(handler));
}

boost::asio::awaitable<MutexGuard> AsyncMutex::lock() {
  MutexGuard g = co_await async_lock(boost::asio::use_awaitable);
  co_return g;
}

error_code held_across_fork() { return boost::system::errc::make_error_code(boost::system::errc::owner_dead); }

}  // namespace tarnwick::core
