#include "core/process_lock.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/fork_generation.hpp"

namespace tarnwick::core {

namespace {

// This process's tag, in bits 1..31 of the word: never 0, and different from the tag of every
// process it descends from (their counts are lower).
std::uint32_t held_here() noexcept {
  return static_cast<std::uint32_t>(fork_generation() % 0x7fff'ffffU + 1U) << 1;
}

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) noexcept { return reinterpret_cast<std::uint32_t*>(&word); }

}  // namespace

bool ProcessLock::lock() noexcept {
  const std::uint32_t mine = held_here();
  std::uint32_t seen = 0;
  if (word_.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  for (;;) {
    if (seen == 0) {
      // Taken as contended: another waiter may still be asleep, and the unlock must wake it.
      if (word_.compare_exchange_weak(seen, mine | 1U, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    if ((seen & ~1U) != mine) return false;  // a thread of an ancestor: gone here, never to unlock
    if ((seen & 1U) == 0) {
      if (!word_.compare_exchange_weak(seen, seen | 1U, std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      seen |= 1U;
    }
    // Sleeps only while the word is still `seen`; any change wakes or skips the sleep.
    ::syscall(SYS_futex, futex_word(word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    seen = word_.load(std::memory_order_relaxed);
  }
}

void ProcessLock::unlock() noexcept {
  if (word_.exchange(0, std::memory_order_release) & 1U) {
    ::syscall(SYS_futex, futex_word(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace tarnwick::core
