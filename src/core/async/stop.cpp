/*
 * Implements a one-shot stop signal. A shared State holds a mutex, a triggered flag and a queue of
 * parked waiters. trigger sets the flag once and completes every queued waiter with success. start
 * completes at once when the signal is already set, and otherwise parks the handler. A cancelled
 * waiter is completed with operation_aborted, but only if it is still queued.
 */
#include "core/async/stop.hpp"

namespace tarnwick::core {

using namespace async_detail;

struct StopSignal::State {
  using W = Waiter<StopSignal::Signature>;
  std::mutex mutex;
  bool triggered = false;
  std::deque<std::shared_ptr<W>> waiters;

  void cancel(const std::shared_ptr<W>& w) {
    // Declared before the lock, so its destructor posts the completions only after the mutex is
    // released.
    Deliveries out;
    std::lock_guard lock(mutex);
    // unpark answers false when trigger already popped this waiter, so exactly one of trigger and
    // cancel completes the handler.
    if (unpark(waiters, w)) out.add(w, aborted());
  }
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

bool StopSignal::trigger() {
  Deliveries out;
  std::lock_guard lock(state_->mutex);
  // Later calls return false and leave the waiters alone, because the first call already drained
  // the queue.
  if (state_->triggered) return false;
  state_->triggered = true;
  while (!state_->waiters.empty()) {
    auto w = pop(state_->waiters);
    out.add(w, error_code());
  }
  return true;
}

bool StopSignal::triggered() const {
  std::lock_guard lock(state_->mutex);
  return state_->triggered;
}

void StopSignal::Initiate::start(boost::asio::any_io_executor ex,
                                    boost::asio::any_completion_handler<Signature> handler) const {
  Deliveries out;
  std::lock_guard lock(state->mutex);
  if (state->triggered) {
    out.add(ex, std::move(handler), error_code());
    return;
  }
  // The waiter's cancellation slot now refers to State::cancel, and the waiter holds the state
  // alive until cancel runs.
  park(state, state->waiters, ex, std::move(handler));
}

}  // namespace tarnwick::core
