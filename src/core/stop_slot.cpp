/*
 * Holds one sender under a mutex; fire empties the slot before calling, so each arm yields one
 * call.
 */
#include "core/stop_slot.hpp"

namespace tarnwick::core {

void StopSlot::arm(std::function<void()> sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

void StopSlot::fire() {
  std::function<void()> sender;
  {
    std::lock_guard lock(mutex_);
    sender.swap(sender_);
  }
  if (sender) sender();
}

}  // namespace tarnwick::core
