#include "edges/runtime/spawn_window.hpp"

#include <pthread.h>

#include <atomic>

namespace tarnwick::edges {

namespace {

// Made of atomics rather than a pthread lock held across the fork: the child then only stores
// zeros, where a lock would have to be released by a thread that glibc (which recorded the
// writer's thread id) and the sanitizers no longer take for its owner.
//
// Fair both ways: a fork holds back the windows that come after it (so spawns that follow one
// another without a gap cannot keep it waiting for ever), and the windows it held back open
// before the next fork (so forks that follow one another cannot keep a spawn waiting either). A
// window inside a window would wait for a fork that waits for the outer one: windows never nest.
std::atomic<int> g_open{0};   // windows open, or stepping in
std::atomic<int> g_held{0};   // windows held back by a fork, not yet open
std::atomic<int> g_forks{0};  // fork() calls between their prepare and parent handlers

void close_windows_for_fork() {
  for (int held; (held = g_held.load()) != 0;) g_held.wait(held);
  g_forks.fetch_add(1);
  for (int open; (open = g_open.load()) != 0;) g_open.wait(open);
}

void reopen_windows_in_parent() {
  if (g_forks.fetch_sub(1) == 1) g_forks.notify_all();
}

// The fork waited for every window, and the windows that threads of the parent were stepping
// into, or held back from, are no business of the child, whose one thread is in none.
void reopen_windows_in_child() {
  g_open.store(0);
  g_held.store(0);
  g_forks.store(0);
}

// Registered at load, before any window can open; never from inside a window.
[[maybe_unused]] const int g_window_hooks =
    pthread_atfork(close_windows_for_fork, reopen_windows_in_parent, reopen_windows_in_child);

}  // namespace

SpawnWindow::SpawnWindow() noexcept {
  bool held = false;
  for (;;) {
    // Counted first, checked second; a fork counts itself first and reads the count second, so
    // one of the two always sees the other.
    g_open.fetch_add(1);
    if (g_forks.load() == 0) {
      if (held && g_held.fetch_sub(1) == 1) g_held.notify_all();
      return;
    }
    // A fork is under way: step back out of its way until it is done.
    if (!held) {
      g_held.fetch_add(1);
      held = true;
    }
    if (g_open.fetch_sub(1) == 1) g_open.notify_all();
    for (int forks; (forks = g_forks.load()) != 0;) g_forks.wait(forks);
  }
}

SpawnWindow::~SpawnWindow() {
  if (g_open.fetch_sub(1) == 1 && g_forks.load() != 0) g_open.notify_all();
}

}  // namespace tarnwick::edges
