#include "core/async/mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::core {

using namespace async_detail;

struct MutexGuard::State : std::enable_shared_from_this<MutexGuard::State> {
  using W = Waiter<AsyncMutex::Signature>;
  std::mutex mutex;
  bool locked = false;
  std::deque<std::shared_ptr<W>> waiters;

  void cancel(const std::shared_ptr<W>& w) {
    Deliveries out;
    std::lock_guard lock(mutex);
    if (unpark(waiters, w)) out.add(w, aborted(), MutexGuard());
  }

  void release() {
    Deliveries out;
    std::lock_guard lock(mutex);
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
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return MutexGuard();
  state_->locked = true;
  return MutexGuard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

void AsyncMutex::Initiate::start(boost::asio::any_io_executor ex,
                                    boost::asio::any_completion_handler<Signature> handler) const {
  Deliveries out;
  std::lock_guard lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
    out.add(ex, std::move(handler), error_code(), MutexGuard(state));
    return;
  }
  park(state, state->waiters, ex, std::move(handler));
}

boost::asio::awaitable<MutexGuard> AsyncMutex::lock() {
  MutexGuard g = co_await async_lock(boost::asio::use_awaitable);
  co_return g;
}

}  // namespace tarnwick::core
