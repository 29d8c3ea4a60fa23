#include "edges/runtime/spawn_window.hpp"

#include <pthread.h>

#include <atomic>

namespace tarnwick::edges {

namespace {

// Made of atomics rather than a pthread lock held across the fork: the child then only stores
// zeros, where a lock would have to be released by a thread that glibc (which recorded the
// writer's thread id) and the sanitizers no longer take for its owner.
std::atomic<int> g_open_windows{0};
std::atomic<int> g_forks{0};  // fork() calls between their prepare and parent handlers

// Waits for the open windows to close. New ones wait meanwhile, so spawns that follow one
// another without a gap cannot keep a fork() waiting for ever (the reason windows never nest: an
// inner one would wait for a fork that waits for the outer one).
void close_windows_for_fork() {
  g_forks.fetch_add(1);
  for (int open; (open = g_open_windows.load()) != 0;) g_open_windows.wait(open);
}

void reopen_windows_in_parent() {
  if (g_forks.fetch_sub(1) == 1) g_forks.notify_all();
}

// The fork waited for every window, and the windows that a thread of the parent was just
// stepping into or back out of are no business of the child, whose one thread is in none.
void reopen_windows_in_child() {
  g_open_windows.store(0);
  g_forks.store(0);
}

// Registered at load, before any window can open; never from inside a window.
[[maybe_unused]] const int g_window_hooks =
    pthread_atfork(close_windows_for_fork, reopen_windows_in_parent, reopen_windows_in_child);

}  // namespace

SpawnWindow::SpawnWindow() noexcept {
  for (;;) {
    // Counted first, checked second; a fork counts itself first and reads the count second, so
    // one of the two always sees the other.
    g_open_windows.fetch_add(1);
    if (g_forks.load() == 0) return;
    // A fork is under way: step back out of its way until it is done.
    if (g_open_windows.fetch_sub(1) == 1) g_open_windows.notify_all();
    for (int forks; (forks = g_forks.load()) != 0;) g_forks.wait(forks);
  }
}

SpawnWindow::~SpawnWindow() {
  if (g_open_windows.fetch_sub(1) == 1 && g_forks.load() != 0) g_open_windows.notify_all();
}

}  // namespace tarnwick::edges
