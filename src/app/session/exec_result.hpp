// One exec as the daemon's exec record gives it.
#pragma once

#include "core/time_span.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::app {

enum class Phase : std::uint8_t { Running, Exited, Acked };

// "running", "exited" or "acked".
std::string_view phase_name(Phase phase) noexcept;

// What the daemon reports once the command has ended.
struct Outcome {
  // Absent when the command died to a signal.
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool timed_out = false;
  bool writers_may_be_alive = false;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What run-to-completion records when its client deadline was reached.
struct ClientDeadlineReport {
  enum class Kill : std::uint8_t { Killed, AlreadyExited, KillFailed };
  enum class Ack : std::uint8_t { Collected, AckFailed };
  core::TimeSpan deadline;
  Kill kill = Kill::Killed;
  std::string kill_error;  // KillFailed: the error's message
  Ack ack = Ack::Collected;
  std::string ack_error;  // AckFailed: the last error's message; the result is synthesized

  friend bool operator==(const ClientDeadlineReport&, const ClientDeadlineReport&) = default;
};

struct ExecResult {
  std::string exec_id;
  Phase phase = Phase::Running;
  std::optional<Outcome> outcome;
  // Set only by run-to-completion, when its deadline was reached.
  std::optional<ClientDeadlineReport> client_report;

  // The accessors stand in for an absent outcome; none of them looks at the phase.
  std::string_view stdout_text() const noexcept;
  std::string_view stderr_text() const noexcept;
  std::optional<std::int32_t> exit_code() const noexcept;
  // Exit code 0 and not timed out; signal, truncation and lingering writers do not enter.
  bool ok() const noexcept;
};

}  // namespace tarnwick::app
