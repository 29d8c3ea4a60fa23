#include "edges/runtime/caller_loop.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "edges/clock/clock.hpp"
#include "edges/runtime/shared_runtime.hpp"

namespace tarnwick::edges {

namespace {

thread_local CallerLoop* t_driving = nullptr;
// The loop this thread's last call drove, taken again by its next call when it is free, so a
// thread that calls one after another keeps its reactor and what lives there.
thread_local std::shared_ptr<CallerLoop> t_last;

// The loops of one runtime, lent to calls; never freed, since a loop's reactor may hold a pooled
// connection and its executor may be named by work left waiting there.
struct LoopPool {
  explicit LoopPool(const void* o) : owner(o) {}
  const void* owner;
  std::mutex mutex;
  std::vector<std::shared_ptr<CallerLoop>> loops;
};

struct Pools {
  std::mutex mutex;
  std::vector<std::unique_ptr<LoopPool>> pools;
};
std::atomic<Pools*> g_pools{nullptr};
std::once_flag g_pools_once;

// A child of fork() has a runtime of its own: its calls get new loops. The parent's are left as
// they are, never destroyed: their reactors and sockets are shared with the parent, which a
// child must not touch.
void reset_pools_in_child() { g_pools.store(new Pools()); }

LoopPool& pool_for(const void* owner) {
  std::call_once(g_pools_once, [] {
    g_pools.store(new Pools());
    pthread_atfork(nullptr, nullptr, reset_pools_in_child);
  });
  Pools& all = *g_pools.load();
  std::lock_guard lock(all.mutex);
  for (auto& p : all.pools) {
    if (p->owner == owner) return *p;
  }
  return *all.pools.emplace_back(std::make_unique<LoopPool>(owner));
}

}  // namespace

std::size_t CallerLoop::cap() noexcept { return std::clamp<std::size_t>(4 * std::size_t{usable_cpus()}, 16, 64); }

// One thread at a time runs the loop's reactor (the driving thread or its stand-in; others
// only post to it), which spares it offering each handler to threads that do not exist.
CallerLoop::CallerLoop(const void* owner, asio::io_context& shared, HandOff hand_off, bool reactor)
    : owner_(owner), shared_(shared), hand_off_(std::move(hand_off)) {
  if (reactor) {
    try {
      own_ = std::make_unique<asio::io_context>(1);
      // The reactor (three descriptors) is made now rather than by the call's first socket or
      // timer: a process out of descriptors gets a loop without one, and the call goes on.
      asio::steady_timer made(*own_);
      // Kept busy for good: the reactor waits for work instead of running out of it.
      keep_.emplace(own_->get_executor());
    } catch (const std::exception&) {
      keep_.reset();
      own_.reset();
    }
  }
  exit_stop_.emplace([this] { stop_for_exit(); });
}

CallerLoop::~CallerLoop() = default;

void CallerLoop::stop_for_exit() {
  std::lock_guard lock(mutex_);
  if (own_) own_->stop();
  waiting_ = false;
  changed_.notify_all();
}

std::shared_ptr<CallerLoop> CallerLoop::for_call(const void* owner, asio::io_context& shared,
                                                 const HandOff& hand_off) {
  if (t_driving != nullptr && t_driving->owner_ == owner) return t_driving->shared_from_this();
  if (t_last && t_last->owner_ == owner && t_last->try_take()) return t_last;
  LoopPool& pool = pool_for(owner);
  {
    std::lock_guard lock(pool.mutex);
    for (auto& loop : pool.loops) {
      if (loop->try_take()) {
        t_last = loop;
        return loop;
      }
    }
    if (pool.loops.size() < cap()) {
      auto loop = std::make_shared<CallerLoop>(owner, shared, hand_off, true);
      loop->taken_.store(true, std::memory_order_relaxed);
      if (!loop->has_reactor()) return loop;  // none could be made now: this call goes without
      pool.loops.push_back(loop);
      t_last = loop;
      return loop;
    }
  }
  // Over the cap: this call's sockets and timers live on the shared context's reactors.
  auto loop = std::make_shared<CallerLoop>(owner, shared, hand_off, false);
  loop->taken_.store(true, std::memory_order_relaxed);
  return loop;
}

asio::io_context& CallerLoop::context_for(std::uint64_t call) const noexcept {
  return own_ && active(call) ? reactor() : shared_;
}

// The driving thread alone changes `drivers_` and `session_first_`; other threads read them
// only to tell ended calls from running ones.
bool CallerLoop::driving_here(std::uint64_t call) const noexcept { return t_driving == this && active(call); }

bool CallerLoop::running_here() const noexcept { return own_ && own_->get_executor().running_in_this_thread(); }

asio::any_io_executor CallerLoop::lasting_executor(std::uint64_t call) {
  if (own_ && active(call)) return LoopExecutor(shared_from_this());
  return shared_.get_executor();
}

void CallerLoop::wake_locked() {
  if (!waiting_) return;
  waiting_ = false;
  if (own_) {
    // Any handler makes the reactor return.
    asio::post(*own_, [] {});
  } else {
    changed_.notify_all();
  }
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

void CallerLoop::post_lasting(std::move_only_function<void()> f) {
  // Only loops with a reactor hand out a lasting executor.
  if (own_->get_executor().running_in_this_thread()) {
    reactor_used_.store(true, std::memory_order_relaxed);
    asio::post(*own_, std::move(f));  // behind the current handler, on this thread
    return;
  }
  std::unique_lock lock(mutex_);
  lasting_posts_.fetch_add(1, std::memory_order_relaxed);
  reactor_used_.store(true, std::memory_order_relaxed);
  asio::post(*own_, std::move(f));
  // A driving thread runs the reactor (or comes back to it before its call ends; what arrives
  // after its last look is seen by the count above); a stand-in runs it until it is idle. A call
  // that is taking the loop back counts as driving it already: its recall waits for the stand-in
  // that runs now, and the call runs what that one leaves.
  if (drivers_.load(std::memory_order_relaxed) > 0 || stand_in_) return;
  start_stand_in(lock);
}

void CallerLoop::start_stand_in(std::unique_lock<std::mutex>& lock) {
  // Nothing is served here: the parent's reactor in a child of fork(), or a process that exits.
  if (inherited() || exit_begun()) return;
  stand_in_ = stand_in_wanted_ = true;
  const std::uint64_t ticket = ++stand_in_ticket_;  // under `mutex_`
  stand_in_running_ = false;
  lock.unlock();
  auto self = shared_from_this();
  try {
    hand_off_([self, ticket] { self->serve_parked(ticket); });
  } catch (...) {
    lock.lock();
    if (ticket == stand_in_ticket_ && !stand_in_running_) {
      stand_in_ = stand_in_wanted_ = false;  // no thread now: the next call serves it
      changed_.notify_all();
    }
    lock.unlock();
  }
}

CallerLoop::Driving::Driving(CallerLoop& loop) : loop_(loop), saved_(t_driving) {
  {
    std::unique_lock lock(loop_.mutex_);
    call_ = ++loop_.last_call_;
    const bool outermost = loop_.drivers_.load(std::memory_order_relaxed) == 0;
    if (outermost) loop_.session_first_.store(call_, std::memory_order_relaxed);
    // Counted before the stand-in is recalled, in the same step under the lock: no post can
    // start another stand-in from here on, so the one recalled is the last to run the reactor
    // before this call does.
    loop_.drivers_.fetch_add(1, std::memory_order_release);
    if (outermost) loop_.recall_stand_in(lock);
  }
  t_driving = &loop_;
}

CallerLoop::Driving::~Driving() {
  if (loop_.inherited()) {
    // A child of fork() leaving a call of its parent (see run_until): the loop, its reactor and
    // its lock are the parent's, and are not touched here.
    t_driving = saved_;
    return;
  }
  const bool outermost = loop_.drivers_.load(std::memory_order_relaxed) == 1;
  std::uint64_t seen = 0;
  bool idle = true;
  if (outermost) {
    // The outermost call first finishes what its end left due (the cancellation of a race's
    // loser, the completions behind it) while it still counts as driven, so those steps run
    // here and wake nobody; a bounded number of rounds, so work that keeps making work goes on
    // elsewhere. Then it looks whether anything still waits in the reactor, still counted as
    // driven so that work given to the loop meanwhile starts no stand-in: the count of such
    // work tells it instead.
    loop_.drain();
    // Read without the lock: an older count only starts a stand-in that finds nothing to do.
    seen = loop_.lasting_posts_.load(std::memory_order_relaxed);
    t_driving = saved_;
    idle = loop_.reactor_idle();
  } else {
    t_driving = saved_;
  }
  std::deque<std::move_only_function<void()>> left;
  {
    std::unique_lock lock(loop_.mutex_);
    loop_.drivers_.fetch_sub(1, std::memory_order_acq_rel);
    if (!outermost) return;
    left.swap(loop_.queue_);
    if (loop_.own_ && (!idle || loop_.lasting_posts_.load(std::memory_order_relaxed) != seen)) {
      // What still waits goes on with a stand-in until the next call takes the reactor back.
      loop_.start_stand_in(lock);
    }
  }
  // Nobody drives the loop now: what is still queued runs on the workers.
  for (auto& f : left) asio::post(loop_.shared_, std::move(f));
  loop_.taken_.store(false, std::memory_order_release);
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
    if (own_ && reactor_used_.load(std::memory_order_relaxed)) {
      try {
        if (own_->poll() > 0) ran = true;
      } catch (const std::exception& e) {
        print_line(fmt::format("tarnwick: a runtime handler failed and was dropped: {}", e.what()));
        ran = true;
      }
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

bool CallerLoop::reactor_idle() {
  if (!own_) return true;
  // Cleared before it looks: an object made meanwhile sets it again.
  if (!reactor_used_.exchange(false, std::memory_order_relaxed)) return true;
  // Without the loop's own hold, a reactor with nothing left stops when polled.
  keep_.reset();
  try {
    own_->poll();
  } catch (...) {
  }
  const bool idle = own_->stopped();
  if (idle) own_->restart();
  keep_.emplace(own_->get_executor());
  if (!idle) reactor_used_.store(true, std::memory_order_relaxed);
  return idle;
}

void CallerLoop::serve_parked(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    // Recalled before a thread could take this up (the pool was busy): the caller that recalled
    // it drives the reactor now, or a newer stand-in serves it.
    if (ticket != stand_in_ticket_ || !stand_in_wanted_) return;
    stand_in_running_ = true;
  }
  // A recall posts its wake after clearing `stand_in_wanted_`, so a wait that begins after
  // the check below always sees it. Work given to the lasting executor while the reactor was
  // looked at (and found idle) is seen by its count: the stand-in looks again. The stand-in
  // leaves in the same step under the lock as its last look at that count, so a post after it
  // finds no stand-in and asks for a new one.
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (!stand_in_wanted_ || exit_begun()) return stand_in_left();
      seen = lasting_posts_.load(std::memory_order_relaxed);
    }
    if (reactor_idle()) {
      std::lock_guard lock(mutex_);
      if (lasting_posts_.load(std::memory_order_relaxed) == seen) return stand_in_left();
      continue;
    }
    try {
      own_->run_one_for(std::chrono::milliseconds(200));
    } catch (...) {
    }
  }
}

void CallerLoop::stand_in_left() {
  stand_in_ = stand_in_wanted_ = stand_in_running_ = false;
  changed_.notify_all();
}

void CallerLoop::recall_stand_in(std::unique_lock<std::mutex>& lock) {
  if (!stand_in_) return;
  stand_in_wanted_ = false;
  if (!stand_in_running_) {
    // Its job has not started, and may not for a while when every pool thread is busy: it will
    // find itself recalled and leave at once, so nothing is waited for.
    stand_in_ = false;
    return;
  }
  if (own_) asio::post(*own_, [] {});  // out of its wait
  // The exit parks a stand-in without a word: nothing is left to wait for then.
  changed_.wait(lock, [&] { return !stand_in_ || exit_begun(); });
}

void CallerLoop::mark_done(bool& done) {
  std::lock_guard lock(mutex_);
  done = true;
  if (t_driving != this) wake_locked();
}

bool CallerLoop::run_until(const bool& done) {
  for (;;) {
    // A child of fork() made by a callback this call ran comes back here: the call's work, the
    // reactor and the sockets are the parent's, which goes on with them, so nothing of them is
    // run, polled or locked here.
    if (inherited()) return false;
    if (exit_begun()) park_for_exit();
    std::move_only_function<void()> f;
    {
      std::unique_lock lock(mutex_);
      // Checked before anything else runs: work left queued belongs to an outer call on
      // this thread, or goes to the workers when the outermost one ends.
      if (done) return true;
      if (queue_.empty()) {
        waiting_ = true;
        if (!own_) {
          // Without a reactor: completions arrive through the queue alone.
          changed_.wait(lock, [&] { return !waiting_; });
          continue;
        }
        lock.unlock();
        struct Woken {
          CallerLoop& loop;
          ~Woken() {
            if (loop.inherited()) return;  // back from a handler in a child of fork()
            std::lock_guard relock(loop.mutex_);
            loop.waiting_ = false;
          }
        } woken{*this};
        own_->run_one();  // one handler or a wake, then the queue and `done` again
        continue;
      }
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }
}

asio::execution_context& LoopExecutor::query(asio::execution::context_t) const noexcept { return loop_->reactor(); }

asio::any_io_executor lasting_executor(const asio::any_io_executor& ex) {
  // Strands made over a call's executor (a race's, an exchange's) name the call too.
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return lasting_executor(strand->get_inner_executor());
  }
  if (const auto* call = ex.target<CallerExecutor>()) return call->loop().lasting_executor(call->call());
  return ex;
}

std::optional<CallerExecutor> caller_executor_of(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return caller_executor_of(strand->get_inner_executor());
  }
  if (const auto* call = ex.target<CallerExecutor>()) return *call;
  return std::nullopt;
}

}  // namespace tarnwick::edges
