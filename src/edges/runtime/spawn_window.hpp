// The time during which this process holds descriptors meant for one spawned child only (the
// write end of the pipe its output comes through). fork() copies every descriptor, close-on-exec
// or not, so a child forked by another thread then would keep a copy, and the pipe would end only
// when that child exits. fork() waits until no window is open, and no window opens while it runs.
#pragma once

namespace tarnwick::edges {

// Open from the making of such descriptors to the close of this process's copies. Windows run
// side by side; a fork() waits for the open ones to close and holds back new ones meanwhile.
// Inside a window: no lock, no interpreter, nothing that waits for another thread (the forking
// thread holds the interpreter and runs the other fork handlers while it waits for the window),
// no fork(), and no window inside a window. Keep it short: a fork waits for it.
class SpawnWindow {
 public:
  SpawnWindow() noexcept;
  ~SpawnWindow();
  SpawnWindow(const SpawnWindow&) = delete;
  SpawnWindow& operator=(const SpawnWindow&) = delete;
};

}  // namespace tarnwick::edges
