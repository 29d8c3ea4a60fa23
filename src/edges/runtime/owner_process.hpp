// The process whose runtime runs an object's background work. After fork() a child holds
// copies of objects whose tasks run only in the parent: the child has none of the parent's
// runtime threads, so a task the parent spawned never takes another step there. Such an
// object answers from what it already holds, or refuses, and never waits for its task.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "edges/runtime/fork_generation.hpp"

namespace tarnwick::edges {

class OwnerProcess {
 public:
  // The calling process: where work spawned now runs.
  OwnerProcess() noexcept : pid_(::getpid()), generation_(fork_generation()) {}

  bool is_this_process() const noexcept { return generation_ == fork_generation(); }
  // For messages: the owner's process id.
  pid_t pid() const noexcept { return pid_; }

  // Drops this process's hold on `held`, except in a child of fork() when `held` belongs to
  // the parent's work: there its last release would signal that work through the parent's
  // runtime (its queues and locks, copied mid-use), so the hold is kept for good instead, as
  // the parent's runtime itself is.
  template <class T>
  void release(std::shared_ptr<T>& held) const {
    if (held && !is_this_process()) new std::shared_ptr<T>(std::move(held));
    held.reset();
  }

 private:
  pid_t pid_;
  std::uint64_t generation_;
};

}  // namespace tarnwick::edges
