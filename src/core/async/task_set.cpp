/*
 * Implements a task set. Each spawned task gets a list entry with its strand and cancellation
 * signal, and a watched counter goes up. When the task finishes, its handler erases the entry and
 * lowers the counter. cancel_all posts a terminal cancellation to each listed strand. size reads
 * the counter, and join waits for it to reach zero. Process-wide task ids are also handed out
 * here, counting from 1.
 */
#include "core/async/task_set.hpp"

#include <atomic>

#include "core/async/join_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::core {

namespace asio = boost::asio;

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { cancel_all(); }

namespace {

struct Finished {
  std::function<void()> done;
  // The exception_ptr is dropped, so a task that throws, including on cancellation, simply counts
  // as finished.
  void operator()(std::exception_ptr) const { done(); }
};

}  // namespace

void TaskSet::spawn(asio::awaitable<void> task) {
  auto strand = asio::make_strand(executor_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  // std::list iterators stay valid while other entries come and go, so the completion handler can
  // later erase exactly this entry.
  std::list<Entry>::iterator it;
  {
    std::lock_guard lock(state_->mutex);
    it = state_->entries.insert(state_->entries.end(), Entry{strand, signal});
  }
  // Raised outside the list lock; the Watch has a lock of its own.
  state_->running.modify([](std::size_t& n) { ++n; });
  // A weak handle, so a running task does not keep the State alive; if the State is gone by
  // completion, the handler does nothing.
  std::weak_ptr<State> weak = state_;
  // The signal must outlive the task: the completion handler keeps it.
  auto done = [weak, it, signal]() {
    if (auto st = weak.lock()) {
      {
        std::lock_guard lock(st->mutex);
        st->entries.erase(it);
      }
      st->running.modify([](std::size_t& n) { --n; });
    }
  };
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), Finished{std::move(done)}));
}

void TaskSet::cancel_all() {
  // Only the posting happens under the lock. Each emit runs later on its own strand, and its
  // lambda copy keeps the signal alive even if the entry is erased first.
  std::lock_guard lock(state_->mutex);
  for (auto& e : state_->entries) {
    auto signal = e.signal;
    auto emit = [signal]() { signal->emit(asio::cancellation_type::terminal); };
    asio::post(e.strand, std::move(emit));
  }
}

std::size_t TaskSet::size() const { return state_->running.get(); }

asio::awaitable<void> TaskSet::join() {
  // The copy shares the counter's state, so the wait does not depend on this TaskSet object
  // staying alive.
  auto running = state_->running;
  co_await running.wait_until([](std::size_t n) { return n == 0; });
}

}  // namespace tarnwick::core

namespace tarnwick::core {

std::uint64_t next_task_id() {
  // Pre-increment on a shared atomic, so the first id is 1 and concurrent callers never get the
  // same id.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace tarnwick::core
