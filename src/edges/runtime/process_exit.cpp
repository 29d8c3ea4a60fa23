#include "edges/runtime/process_exit.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include "edges/runtime/fork_generation.hpp"

namespace tarnwick::edges {

namespace {

std::atomic<bool> g_exiting{false};
// Threads inside a `NativeWork` scope (each counts once, however deep its scopes).
std::atomic<int> g_native{0};
thread_local int t_depth = 0;

// A stop can be undone (a reactor restarted after an idle check) and new waits can begin while
// the exit waits, so every stop is given again this often.
constexpr int kStopEveryRounds = 10;  // of 1 ms

}  // namespace

// The registered stops: a list whose lock is held across fork(), so a child finds it whole. The
// child starts it empty: every stop in it was the parent's, most of them on the stacks of the
// parent's threads, which the child's new threads reuse or unmap.
struct ExitStops {
  static ExitStops& get() {
    static auto* all = new ExitStops();  // never destroyed: stops outlive static destruction
    return *all;
  }
  std::mutex mutex;
  ExitStop* head = nullptr;

  void add(ExitStop* s) {
    std::lock_guard lock(mutex);
    s->next_ = head;
    if (head) head->prev_ = s;
    head = s;
  }
  void remove(ExitStop* s) {
    if (s->generation_ != fork_generation()) return;  // the parent's: no longer listed here
    std::lock_guard lock(mutex);
    if (s->prev_) {
      s->prev_->next_ = s->next_;
    } else {
      head = s->next_;
    }
    if (s->next_) s->next_->prev_ = s->prev_;
  }
  void stop_all() {
    const auto now = fork_generation();
    std::lock_guard lock(mutex);
    for (ExitStop* s = head; s; s = s->next_) {
      if (s->generation_ != now) continue;  // the parent's, in a child of fork()
      try {
        s->stop_();
      } catch (...) {
      }
    }
  }
};

namespace {

void before_fork() { ExitStops::get().mutex.lock(); }
void after_fork_in_parent() { ExitStops::get().mutex.unlock(); }
void after_fork_in_child() {
  ExitStops::get().head = nullptr;
  ExitStops::get().mutex.unlock();
  // Only the forking thread lives on in the child.
  g_native.store(t_depth > 0 ? 1 : 0);
}

[[maybe_unused]] const int g_fork_hooks = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

void on_process_exit() { finish_native_work(); }

}  // namespace

bool exit_begun() noexcept { return g_exiting.load(); }

NativeWork::NativeWork() noexcept {
  if (t_depth++ > 0) return;
  // Counted first, checked second: the exit sets its flag first and reads the count second, so
  // one of the two always sees the other.
  g_native.fetch_add(1);
  if (g_exiting.load()) park_for_exit();
}

NativeWork::~NativeWork() {
  if (--t_depth == 0) g_native.fetch_sub(1);
}

void park_for_exit() noexcept {
  if (t_depth > 0) {
    t_depth = 0;
    g_native.fetch_sub(1);
  }
  for (;;) ::pause();
}

ExitStop::ExitStop(std::function<void()> stop) : stop_(std::move(stop)), generation_(fork_generation()) {
  ExitStops::get().add(this);
}

ExitStop::~ExitStop() { ExitStops::get().remove(this); }

bool finish_native_work(std::chrono::milliseconds bound) {
  g_exiting.store(true);
  // This thread's own work, if it exits from inside some, is not waited for.
  const int own = t_depth > 0 ? 1 : 0;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (int round = 0;; ++round) {
    if (round % kStopEveryRounds == 0) ExitStops::get().stop_all();
    if (g_native.load() <= own) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void watch_process_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL registers its cleanup the first time it starts in full (as the first TLS context
    // does), not when only its base is up: a bare OPENSSL_init_crypto(0) then returns early and
    // registers nothing, and a cleanup registered later would run before our handler. So it is
    // started in full here, before our handler is registered: exit handlers run last-registered
    // first, and the cleanup runs after ours.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(on_process_exit);
  });
}

}  // namespace tarnwick::edges
