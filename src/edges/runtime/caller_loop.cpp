#include "edges/runtime/caller_loop.hpp"

#include <pthread.h>

#include <chrono>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "edges/clock/clock.hpp"

namespace tarnwick::edges {

namespace {

thread_local CallerLoop* t_driving = nullptr;

// Loops of threads that ended, for the next threads to take. Never freed: a loop may still
// be named by the executor of work its last thread left waiting in its reactor.
struct Spare {
  std::mutex mutex;
  std::vector<std::shared_ptr<CallerLoop>> loops;
};
std::atomic<Spare*> g_spare{nullptr};
std::once_flag g_spare_once;

// A child of fork() has a runtime of its own: its threads start from new loops (the old ones
// are left as they are).
void reset_spare_in_child() { g_spare.store(new Spare()); }

Spare& spare() {
  std::call_once(g_spare_once, [] {
    g_spare.store(new Spare());
    pthread_atfork(nullptr, nullptr, reset_spare_in_child);
  });
  return *g_spare.load();
}

// This thread's loop; handed back to the spares when the thread ends.
struct ThreadLoop {
  std::shared_ptr<CallerLoop> loop;
  ~ThreadLoop() {
    if (!loop) return;
    Spare& s = spare();
    std::lock_guard lock(s.mutex);
    s.loops.push_back(std::move(loop));
  }
};
thread_local ThreadLoop t_loop;

}  // namespace

// One thread at a time runs the loop's reactor (the driving thread or its stand-in; others
// only post to it), which spares it offering each handler to threads that do not exist.
CallerLoop::CallerLoop(const void* owner, asio::io_context& shared, HandOff hand_off)
    : owner_(owner), shared_(shared), hand_off_(std::move(hand_off)), own_(1) {
  // Kept busy for good: the reactor waits for work instead of running out of it.
  keep_.emplace(own_.get_executor());
}

CallerLoop::~CallerLoop() = default;

std::shared_ptr<CallerLoop> CallerLoop::for_this_thread(const void* owner, asio::io_context& shared,
                                                        const HandOff& hand_off) {
  auto& mine = t_loop.loop;
  if (mine && mine->owner_ == owner) return mine;
  {
    Spare& s = spare();
    std::lock_guard lock(s.mutex);
    for (auto it = s.loops.begin(); it != s.loops.end(); ++it) {
      if ((*it)->owner_ == owner) {
        mine = std::move(*it);
        s.loops.erase(it);
        return mine;
      }
    }
  }
  // A child of fork() has a new context: its threads get new loops.
  mine = std::make_shared<CallerLoop>(owner, shared, hand_off);
  return mine;
}

asio::io_context& CallerLoop::context_for(std::uint64_t call) const noexcept {
  return active(call) ? const_cast<asio::io_context&>(own_) : shared_;
}

// The driving thread alone changes `drivers_` and `session_first_`; other threads read them
// only to tell ended calls from running ones.
bool CallerLoop::driving_here(std::uint64_t call) const noexcept { return t_driving == this && active(call); }

void CallerLoop::wake_locked() {
  if (!waiting_) return;
  waiting_ = false;
  // Any handler makes the reactor return.
  asio::post(own_, [] {});
}

void CallerLoop::post(std::uint64_t call, std::move_only_function<void()> f) {
  std::unique_lock lock(mutex_);
  if (!active(call)) {
    lock.unlock();
    asio::post(shared_, std::move(f));
    return;
  }
  queue_.push_back(std::move(f));
  // The driving thread looks at the queue before it waits again.
  if (t_driving != this) wake_locked();
}

CallerLoop::Driving::Driving(CallerLoop& loop) : loop_(loop), saved_(t_driving) {
  if (loop_.drivers_.load(std::memory_order_relaxed) == 0) loop_.recall_stand_in();
  {
    std::lock_guard lock(loop_.mutex_);
    call_ = ++loop_.last_call_;
    if (loop_.drivers_.load(std::memory_order_relaxed) == 0) {
      loop_.session_first_.store(call_, std::memory_order_relaxed);
    }
    loop_.drivers_.fetch_add(1, std::memory_order_release);
  }
  t_driving = &loop_;
}

CallerLoop::Driving::~Driving() {
  // The outermost call first finishes what its end left due (the cancellation of a race's
  // loser, the completions behind it) while it still counts as driven, so those steps run
  // here and wake nobody; a bounded number of rounds, so work that keeps making work goes on
  // elsewhere.
  if (loop_.drivers_.load(std::memory_order_relaxed) == 1) loop_.drain();
  t_driving = saved_;
  std::deque<std::move_only_function<void()>> left;
  bool outermost = false;
  {
    std::lock_guard lock(loop_.mutex_);
    if (loop_.drivers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      left.swap(loop_.queue_);
      outermost = true;
    }
  }
  if (!outermost) return;
  // Nobody drives the loop now: what is still queued runs on the workers.
  for (auto& f : left) asio::post(loop_.shared_, std::move(f));
  loop_.park();
}

void CallerLoop::drain() {
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    bool ran = false;
    for (;;) {
      std::move_only_function<void()> f;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      run_guarded(f);
      ran = true;
    }
    try {
      if (own_.poll() > 0) ran = true;
    } catch (const std::exception& e) {
      print_line(fmt::format("tarnwick: a runtime handler failed and was dropped: {}", e.what()));
      ran = true;
    }
    if (!ran) return;
  }
}

void CallerLoop::run_guarded(std::move_only_function<void()>& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    print_line(fmt::format("tarnwick: a runtime handler failed and was dropped: {}", e.what()));
  } catch (...) {
    print_line("tarnwick: a runtime handler failed and was dropped");
  }
}

// Between calls: completions already due in the reactor (an abandoned exchange's cancelled
// read) run now, so that what they hold is let go at once; anything still waiting there
// goes on with a stand-in.
void CallerLoop::park() {
  if (reactor_idle()) return;
  {
    std::lock_guard lock(mutex_);
    stand_in_ = stand_in_wanted_ = true;
  }
  auto self = shared_from_this();
  try {
    hand_off_([self] { self->serve_parked(); });
  } catch (...) {
    std::lock_guard lock(mutex_);
    stand_in_ = stand_in_wanted_ = false;  // no thread now: the next call serves it
  }
}

bool CallerLoop::reactor_idle() {
  // Without the loop's own hold, a reactor with nothing left stops when polled.
  keep_.reset();
  try {
    own_.poll();
  } catch (...) {
  }
  const bool idle = own_.stopped();
  if (idle) own_.restart();
  keep_.emplace(own_.get_executor());
  return idle;
}

void CallerLoop::serve_parked() {
  // A recall posts its wake after clearing `stand_in_wanted_`, so a wait that begins after
  // the check below always sees it.
  for (;;) {
    if (reactor_idle()) break;
    {
      std::lock_guard lock(mutex_);
      if (!stand_in_wanted_) break;
    }
    try {
      own_.run_one_for(std::chrono::milliseconds(200));
    } catch (...) {
    }
  }
  std::lock_guard lock(mutex_);
  stand_in_ = stand_in_wanted_ = false;
  stand_in_left_.notify_all();
}

void CallerLoop::recall_stand_in() {
  std::unique_lock lock(mutex_);
  if (!stand_in_) return;
  stand_in_wanted_ = false;
  asio::post(own_, [] {});  // out of its wait
  stand_in_left_.wait(lock, [&] { return !stand_in_; });
}

void CallerLoop::mark_done(bool& done) {
  std::lock_guard lock(mutex_);
  done = true;
  if (t_driving != this) wake_locked();
}

void CallerLoop::run_until(const bool& done) {
  for (;;) {
    std::move_only_function<void()> f;
    {
      std::unique_lock lock(mutex_);
      // Checked before anything else runs: work left queued belongs to an outer call on
      // this thread, or goes to the workers when the outermost one ends.
      if (done) return;
      if (queue_.empty()) {
        waiting_ = true;
        lock.unlock();
        struct Woken {
          CallerLoop& loop;
          ~Woken() {
            std::lock_guard relock(loop.mutex_);
            loop.waiting_ = false;
          }
        } woken{*this};
        own_.run_one();  // one handler or a wake, then the queue and `done` again
        continue;
      }
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }
}

asio::any_io_executor lasting_executor(const asio::any_io_executor& ex) {
  // Strands made over a call's executor (a race's, an exchange's) name the call too.
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return lasting_executor(strand->get_inner_executor());
  }
  if (ex.target<CallerExecutor>() == nullptr) return ex;
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
}

}  // namespace tarnwick::edges
