// Which fork() child this process is: a count the child of every fork() increases, so that an
// object can tell it was inherited from the parent, whose threads, tasks, sockets and reactors a
// child must leave alone.
#pragma once

#include <cstdint>

namespace tarnwick::core {

// The process's count; 0 in a process that has not been forked from one that used this module.
// A process's count is above that of every process it descends from.
std::uint64_t fork_generation() noexcept;

}  // namespace tarnwick::core
