// The system clock and entropy adapters, and the process-wide line writer.
#pragma once

#include <chrono>
#include <string_view>

#include "app/ports/clock.hpp"
#include "app/ports/entropy.hpp"

namespace tarnwick::edges {

class RuntimeClock final : public app::ClockPort {
 public:
  RuntimeClock() : base_(std::chrono::steady_clock::now()) {}
  std::string debug() const override;
  app::TimeSpan elapsed() const override;
  boost::asio::awaitable<void> sleep(app::TimeSpan d) const override;
  boost::asio::awaitable<bool> sleep_until_unless_cancelled(app::TimeSpan at) const override;
  app::TimeSpan wall_now() const override;
  core::Result<app::CivilDate> today() const override;

 private:
  std::chrono::steady_clock::time_point base_;
};

// The civil date of a count of seconds since the epoch; InvalidArg past 9999-12-31.
core::Result<app::CivilDate> civil_date_of(std::uint64_t unix_secs);
// Today's UTC date from a fresh clock, or 1970-01-01 when it cannot be dated.
app::CivilDate today_civil_date();

class OsEntropy final : public app::EntropyPort {
 public:
  std::string debug() const override { return "OsEntropy"; }
  core::Result<void> fill(std::span<std::uint8_t> out) const override;
  core::Result<std::array<std::uint8_t, 32>> seed32() const override;
};

// Writes `text` and one "\n" to standard error in one locked write, so lines from several
// threads never interleave. Never fails: a write error is ignored.
void print_line(std::string_view text) noexcept;

}  // namespace tarnwick::edges
