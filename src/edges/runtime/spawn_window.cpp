#include "edges/runtime/spawn_window.hpp"

#include <pthread.h>

namespace tarnwick::edges {

namespace {

// Windows read-lock it, fork() write-locks it. A waiting writer holds off new readers, so spawns
// that follow one another without a gap cannot keep a fork() waiting for ever; the cost is that
// a window inside a window could wait for a fork that waits for the outer one, hence the rule
// against nesting. Constant-initialised: ready before any static constructor runs.
pthread_rwlock_t g_windows = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void wait_for_windows() { ::pthread_rwlock_wrlock(&g_windows); }

void reopen_windows_in_parent() { ::pthread_rwlock_unlock(&g_windows); }

// glibc tells a writer's unlock from a reader's by the thread id it recorded at the lock, and the
// child's only thread has another id: the child makes the lock anew instead. No window is open
// there (the fork waited for every one), and no other thread exists to be in one.
void renew_windows_in_child() {
  const pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  g_windows = fresh;
}

// Registered at load, before any window can open; never from inside a window.
[[maybe_unused]] const int g_window_hooks =
    pthread_atfork(wait_for_windows, reopen_windows_in_parent, renew_windows_in_child);

}  // namespace

SpawnWindow::SpawnWindow() noexcept { ::pthread_rwlock_rdlock(&g_windows); }

SpawnWindow::~SpawnWindow() { ::pthread_rwlock_unlock(&g_windows); }

}  // namespace tarnwick::edges
