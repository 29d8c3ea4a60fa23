/*
 * Mints exec ids: the wall-clock time in nanoseconds XOR the process-wide counter shifted left by
 * 40, written as "x-" and 16 lower-case hex digits.
 */
#include "app/session/exec_id.hpp"

#include <atomic>

#include <fmt/format.h>

namespace tarnwick::app {
namespace {

std::atomic<std::uint64_t> g_exec_id_counter{0};

}  // namespace

std::string exec_id_text(std::uint64_t value) { return fmt::format("x-{:016x}", value); }

std::string format_exec_id(core::TimeSpan wall, std::uint64_t n) {
  // For example, wall {1, 5} with n = 0 gives 1000000005 = 0x3b9aca05, so the id is
  // "x-000000003b9aca05"; n = 1 flips bit 40 as well.
  const std::uint64_t nanos = wall.seconds * 1'000'000'000ULL + wall.nanos;  // wraps by design
  return exec_id_text(nanos ^ (n << 40));
}

std::string new_exec_id(const ClockPort& clock) {
  const core::TimeSpan wall = clock.wall_now();
  // Relaxed ordering suffices here, since only the uniqueness of each fetched value matters.
  return format_exec_id(wall, g_exec_id_counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace tarnwick::app
