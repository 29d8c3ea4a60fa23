// A short lock for the inside of shared state that a child of fork() may reach through objects
// it inherited. A thread of the parent that held it at the fork is gone in the child, so the
// lock stays held there for good. Its one word says which process's thread holds it, taken in
// the same step as the lock, so the child is told at once instead of waiting for ever.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::core {

class ProcessLock {
 public:
  ProcessLock() = default;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Takes the lock, waiting while another thread of this process holds it. False, at once and
  // without taking it, when a thread of a process this one was forked from held it at fork().
  [[nodiscard]] bool lock() noexcept;
  void unlock() noexcept;

 private:
  // 0 when free; else the holder's process tag shifted left once, with bit 0 set when a thread
  // may be asleep waiting for it.
  std::atomic<std::uint32_t> word_{0};
};

// Holds a ProcessLock for a scope; false when the lock was held across fork() by the parent.
class ProcessLockGuard {
 public:
  explicit ProcessLockGuard(ProcessLock& lock) noexcept : lock_(lock), held_(lock.lock()) {}
  ~ProcessLockGuard() {
    if (held_) lock_.unlock();
  }
  ProcessLockGuard(const ProcessLockGuard&) = delete;
  ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;
  explicit operator bool() const noexcept { return held_; }

 private:
  ProcessLock& lock_;
  bool held_;
};

}  // namespace tarnwick::core
