#include "core/async/rwlock.hpp"

#include "core/async/mutex.hpp"
#include "core/fork_generation.hpp"
#include "core/process_lock.hpp"

namespace tarnwick::core {

using namespace async_detail;

struct RwGuard::State : std::enable_shared_from_this<RwGuard::State> {
  using W = Waiter<AsyncRwLock::Signature, bool>;  // payload: wants the exclusive share
  // Not a std::mutex: a child of fork() must learn at once that a parent's thread held it.
  ProcessLock mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::uint64_t holders = 0;  // the fork count of the process whose tasks hold the shares
  std::deque<std::shared_ptr<W>> waiters;

  bool can_take(bool exclusive) const { return exclusive ? (!writer && readers == 0) : !writer; }

  // Shares held by tasks of a process this one was forked from: held for good here, since those
  // tasks never run in this process (`mutex` held).
  bool held_by_ancestor() const { return (writer || readers > 0) && holders != fork_generation(); }

  void take(bool exclusive) {
    holders = fork_generation();
    if (exclusive) {
      writer = true;
    } else {
      ++readers;
    }
  }

  // Serves the queue from its front as far as it can (mutex held).
  void grant(Deliveries& out) {
    while (!waiters.empty() && can_take(waiters.front()->payload)) {
      auto w = pop(waiters);
      take(w->payload);
      out.add(w, error_code(), RwGuard(shared_from_this(), w->payload));
    }
  }

  void cancel(const std::shared_ptr<W>& w) {
    Deliveries out;
    ProcessLockGuard lock(mutex);
    if (!lock || !unpark(waiters, w)) return;
    out.add(w, aborted(), RwGuard());
    grant(out);
  }

  void release(bool exclusive) {
    Deliveries out;
    ProcessLockGuard lock(mutex);
    // A share of the parent's ending in a child: the shares and their waiters are the parent's.
    if (!lock || held_by_ancestor()) return;
    if (exclusive) {
      writer = false;
    } else {
      --readers;
    }
    grant(out);
  }
};

RwGuard& RwGuard::operator=(RwGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void RwGuard::unlock() noexcept {
  if (auto s = std::move(state_)) s->release(exclusive_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<RwGuard::State>()) {}

RwGuard AsyncRwLock::try_read() {
  ProcessLockGuard lock(state_->mutex);
  if (!lock || state_->held_by_ancestor() || !state_->waiters.empty() || !state_->can_take(false)) return RwGuard();
  state_->take(false);
  return RwGuard(state_, false);
}

void AsyncRwLock::Initiate::start(boost::asio::any_io_executor ex,
                                    boost::asio::any_completion_handler<Signature> handler) const {
  Deliveries out;
  ProcessLockGuard lock(state->mutex);
  if (!lock || state->held_by_ancestor()) {
    out.add(ex, std::move(handler), held_across_fork(), RwGuard());
    return;
  }
  if (state->waiters.empty() && state->can_take(exclusive)) {
    state->take(exclusive);
    out.add(ex, std::move(handler), error_code(), RwGuard(state, exclusive));
    return;
  }
  park(state, state->waiters, ex, std::move(handler), exclusive);
}

boost::asio::awaitable<RwGuard> AsyncRwLock::read() {
  RwGuard g = co_await async_read(boost::asio::use_awaitable);
  co_return g;
}

boost::asio::awaitable<RwGuard> AsyncRwLock::write() {
  RwGuard g = co_await async_write(boost::asio::use_awaitable);
  co_return g;
}

}  // namespace tarnwick::core
