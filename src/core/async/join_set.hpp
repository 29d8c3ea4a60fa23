// A set of running tasks whose results are collected one by one as they finish.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/watch.hpp"

namespace tarnwick::core {

// A task id unique in the process for its lifetime, counted from 1.
std::uint64_t next_task_id();

// Each task runs on its own strand with its own cancellation signal. A task that throws ends
// only itself: its exception is its result. `aborted` marks a task that `cancel_all` reached
// before it finished, whatever it then answered; one that finished first keeps its result.
template <class T>
class JoinSet {
 public:
  struct Joined {
    std::uint64_t id = 0;
    std::variant<T, std::exception_ptr> result;
    bool aborted = false;
  };

  // `on_finished`, when given, is called (on the finishing task's strand) after each task's
  // result has been queued.
  explicit JoinSet(boost::asio::any_io_executor executor, std::function<void()> on_finished = {})
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->on_finished = std::move(on_finished);
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  // Dropping the set cancels what still runs; their results are dropped.
  ~JoinSet() { cancel_all(); }

  // Starts `task`; answers its id.
  std::uint64_t spawn(boost::asio::awaitable<T> task) { return spawn(std::move(task), executor_); }

  // Starts `task` on a strand of `executor` rather than of the set's own; answers its id.
  std::uint64_t spawn(boost::asio::awaitable<T> task, const boost::asio::any_io_executor& executor) {
    auto id = next_task_id();
    auto strand = boost::asio::make_strand(executor);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    typename std::list<Entry>::iterator it;
    {
      std::lock_guard lock(state_->mutex);
      it = state_->running.insert(state_->running.end(), Entry{strand, signal});
      ++state_->unjoined;
    }
    auto body = run(state_, it, id, std::move(task));
    // The completion handler keeps the signal alive until the task's frame is gone.
    auto keep = [signal](std::exception_ptr) {};
    boost::asio::co_spawn(strand, std::move(body), boost::asio::bind_cancellation_slot(signal->slot(), std::move(keep)));
    return id;
  }

  // A terminal cancellation to every task still running, on that task's strand.
  void cancel_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& e : state_->running) {
      auto signal = e.signal;
      auto emit = [signal]() { signal->emit(boost::asio::cancellation_type::terminal); };
      boost::asio::post(e.strand, std::move(emit));
    }
  }

  // Tasks spawned and not yet joined, finished ones waiting to be joined included.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->unjoined;
  }
  bool has_finished() const {
    std::lock_guard lock(state_->mutex);
    return !state_->finished.empty();
  }

  // The oldest finished task not yet joined, without waiting.
  std::optional<Joined> try_join_next() {
    std::lock_guard lock(state_->mutex);
    return take(*state_);
  }

  // Completes once a finished task waits to be joined (at once when one does); takes nothing.
  // A cancelled wait ends quietly, as if one had finished: the caller looks again.
  boost::asio::awaitable<void> wait_finished() {
    auto state = state_;
    for (;;) {
      auto seen = state->changes.version();
      {
        std::lock_guard lock(state->mutex);
        if (!state->finished.empty()) co_return;
      }
      boost::system::error_code ec;
      co_await state->changes.async_changed(seen, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // The next task to finish; nothing once no task is left. Honours cancellation, and a
  // cancelled wait takes no result away.
  boost::asio::awaitable<std::optional<Joined>> join_next() {
    auto state = state_;
    for (;;) {
      auto seen = state->changes.version();
      {
        std::lock_guard lock(state->mutex);
        if (auto j = take(*state)) co_return j;
        if (state->unjoined == 0) co_return std::nullopt;
      }
      co_await state->changes.async_changed(seen, boost::asio::use_awaitable);
    }
  }

 private:
  struct Entry {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  struct State {
    std::mutex mutex;
    std::list<Entry> running;
    std::deque<Joined> finished;
    std::size_t unjoined = 0;
    Watch<std::uint64_t> changes{0};
    std::function<void()> on_finished;
  };

  static std::optional<Joined> take(State& st) {
    if (st.finished.empty()) return std::nullopt;
    auto j = std::move(st.finished.front());
    st.finished.pop_front();
    --st.unjoined;
    return j;
  }

  static boost::asio::awaitable<void> run(std::shared_ptr<State> state, typename std::list<Entry>::iterator it,
                                          std::uint64_t id, boost::asio::awaitable<T> task) {
    Joined joined;
    joined.id = id;
    try {
      joined.result.template emplace<0>(co_await std::move(task));
    } catch (...) {
      joined.result.template emplace<1>(std::current_exception());
    }
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    joined.aborted = cs.cancelled() != boost::asio::cancellation_type::none;
    {
      std::lock_guard lock(state->mutex);
      state->running.erase(it);
      state->finished.push_back(std::move(joined));
    }
    state->changes.modify([](std::uint64_t& n) { ++n; });
    if (state->on_finished) state->on_finished();
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::core
