#include "edges/runtime/caller_loop.hpp"

#include <boost/asio/post.hpp>

namespace tarnwick::edges {

namespace {

thread_local CallerLoop* t_driving = nullptr;
thread_local std::shared_ptr<CallerLoop> t_loop;

}  // namespace

std::shared_ptr<CallerLoop> CallerLoop::for_this_thread(asio::io_context& io) {
  // A child of fork() has a new context: its threads get new loops.
  if (!t_loop || &t_loop->io_ != &io) t_loop = std::make_shared<CallerLoop>(io);
  return t_loop;
}

// The driving thread alone changes `drivers_` and `session_first_`, so it may read them
// without the mutex.
bool CallerLoop::driving_here(std::uint64_t call) const noexcept { return t_driving == this && active(call); }

void CallerLoop::post(std::uint64_t call, std::move_only_function<void()> f) {
  std::unique_lock lock(mutex_);
  if (!active(call)) {
    lock.unlock();
    asio::post(io_, std::move(f));
    return;
  }
  queue_.push_back(std::move(f));
  if (sleeping_) cv_.notify_one();
}

CallerLoop::Driving::Driving(CallerLoop& loop) : loop_(loop), saved_(t_driving) {
  {
    std::lock_guard lock(loop_.mutex_);
    call_ = ++loop_.last_call_;
    if (loop_.drivers_++ == 0) loop_.session_first_ = call_;
  }
  t_driving = &loop_;
}

CallerLoop::Driving::~Driving() {
  t_driving = saved_;
  std::deque<std::move_only_function<void()>> left;
  {
    std::lock_guard lock(loop_.mutex_);
    if (--loop_.drivers_ == 0) left.swap(loop_.queue_);
  }
  // Nobody drives the loop now: what was still queued runs on the workers.
  for (auto& f : left) asio::post(loop_.io_, std::move(f));
}

void CallerLoop::mark_done(bool& done) {
  std::lock_guard lock(mutex_);
  done = true;
  if (sleeping_) cv_.notify_one();
}

void CallerLoop::run_until(const bool& done) {
  for (;;) {
    std::move_only_function<void()> f;
    {
      std::unique_lock lock(mutex_);
      // Checked before anything else runs: work left queued belongs to an outer call on
      // this thread, or goes to the workers when the outermost one ends.
      if (done) return;
      while (queue_.empty()) {
        sleeping_ = true;
        cv_.wait(lock);
        sleeping_ = false;
        if (done) return;
      }
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }
}

}  // namespace tarnwick::edges
