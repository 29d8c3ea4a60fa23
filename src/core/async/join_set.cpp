/*
 * Hands out task ids from one atomic counter shared by all threads.
 */
#include "core/async/join_set.hpp"

#include <atomic>

namespace tarnwick::core {

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> counter{0};
  // Pre-increment makes the first id 1, leaving 0 as Joined's default.
  return ++counter;
}

}  // namespace tarnwick::core
