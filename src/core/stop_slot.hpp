// The stop slot of a serve loop: a one-shot sender behind a lock.
#pragma once

#include <functional>
#include <mutex>

namespace tarnwick::core {

class StopSlot {
 public:
  StopSlot() = default;
  explicit StopSlot(std::function<void()> sender) : sender_(std::move(sender)) {}
  StopSlot(const StopSlot&) = delete;
  StopSlot& operator=(const StopSlot&) = delete;

  // Replaces whatever sender the slot held.
  void arm(std::function<void()> sender);
  // Takes the sender out under the lock, then fires it once outside the lock; nothing
  // when the slot is already empty.
  void fire();

 private:
  std::mutex mutex_;
  std::function<void()> sender_;
};

// Stops the serve loop behind `slot`; a second call does nothing.
inline void serve_stop_signal_fire(StopSlot& slot) { slot.fire(); }

}  // namespace tarnwick::core
