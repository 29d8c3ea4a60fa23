// A set of running tasks that can be cancelled together and awaited until empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/watch.hpp"

namespace tarnwick::core {

// Each task runs on its own strand with its own cancellation signal; `cancel_all` emits a
// terminal cancellation to every task still running, on that task's strand (a signal is
// not thread-safe). A task's failure, a cancellation included, ends only that task.
class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Dropping the set cancels what still runs.
  ~TaskSet();

  void spawn(boost::asio::awaitable<void> task);
  void cancel_all();
  std::size_t size() const;
  // Completes once no task of the set is running.
  boost::asio::awaitable<void> join();

 private:
  struct Entry {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  struct State {
    std::mutex mutex;
    std::list<Entry> entries;
    Watch<std::size_t> running{0};
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::core
