// What the runtime does when the process exits. OpenSSL (and any library like it) tears itself
// down in the process's exit handlers: a thread of ours still inside it then would use freed
// state. So once the exit begins, our threads take no new work: workers, pool threads, stand-ins
// and callers driving a blocking call stop at their next step and park until the process ends,
// and the exit waits (within a bound) for the work already running to reach that step.
#pragma once

#include <chrono>
#include <functional>

namespace tarnwick::edges {

// True once the process began to exit (see `finish_native_work`).
bool exit_begun() noexcept;

// Counts this thread as doing native work for the scope: a worker serving its context, a pool
// thread running a job, a caller driving a blocking call. Scopes nest within a thread. A thread
// that would begin such work once the exit began parks instead, uncounted.
class NativeWork {
 public:
  NativeWork() noexcept;
  ~NativeWork();
  NativeWork(const NativeWork&) = delete;
  NativeWork& operator=(const NativeWork&) = delete;
};

// Parks this thread until the process ends; it no longer counts as doing native work.
[[noreturn]] void park_for_exit() noexcept;

// A way to end one wait of ours when the exit begins: `stop` stops an io_context's run or wakes a
// condition's waiter. It is called on the exiting thread, possibly several times (a reactor's
// restart may undo a stop), and never after this object is destroyed; it must not block.
// Objects made in a child of fork() are the child's; the parent's are never stopped there.
class ExitStop {
 public:
  explicit ExitStop(std::function<void()> stop);
  ~ExitStop();
  ExitStop(const ExitStop&) = delete;
  ExitStop& operator=(const ExitStop&) = delete;

 private:
  friend struct ExitStops;
  std::function<void()> stop_;
  unsigned long long generation_;
  ExitStop* prev_ = nullptr;
  ExitStop* next_ = nullptr;
};

// How long the exit waits for native work already running.
inline constexpr std::chrono::milliseconds kNativeWorkBound{5000};

// Begins the exit: no new work is taken, every registered wait is stopped, and this waits until
// no other thread is counted (or `bound` passed). True when every thread reached a stop.
bool finish_native_work(std::chrono::milliseconds bound = kNativeWorkBound);

// Registers, once per process, the exit handler that calls `finish_native_work`. OpenSSL is
// started in full first, so that its own exit-time cleanup is registered before ours and runs
// after it.
void watch_process_exit();

}  // namespace tarnwick::edges
