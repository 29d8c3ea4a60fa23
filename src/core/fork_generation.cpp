#include "core/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace tarnwick::core {

namespace {

std::atomic<std::uint64_t> g_generation{0};

void count_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered at load, before any object could read the count; the child handlers run in the
// order of their registering, so every later one already sees the child's count.
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, count_child);

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace tarnwick::core
