// The exec ids the client mints for commands started without one: "x-" and 16 lower-case
// hexadecimal digits. The one place an id is made, so ids of one process never repeat.
#pragma once

#include <cstdint>
#include <string>

#include "app/ports/clock.hpp"

namespace tarnwick::app {

// "x-" and `value` as 16 lower-case hexadecimal digits, zero-filled.
std::string exec_id_text(std::uint64_t value);

// The id for the wall-clock time `wall` (since the Unix epoch) and the counter value `n`:
// the time in nanoseconds (wrapping at 64 bits) XOR (n << 40).
std::string format_exec_id(core::TimeSpan wall, std::uint64_t n);

// A fresh id from the clock's wall time and the next value of the process-wide counter,
// which starts at 0; two ids minted in the same nanosecond still differ.
std::string new_exec_id(const ClockPort& clock);

}  // namespace tarnwick::app
