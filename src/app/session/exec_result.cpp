/*
 * Names the phases and gives ExecResult's accessors, which read the optional outcome and fall back
 * to empty text or no code when it is absent.
 */
#include "app/session/exec_result.hpp"

namespace tarnwick::app {

std::string_view phase_name(Phase phase) noexcept {
  switch (phase) {
    case Phase::Running: return "running";
    case Phase::Exited: return "exited";
    case Phase::Acked: return "acked";
  }
  // Reached only by a value outside the three enumerators, which falls back to "running".
  return "running";
}

std::string_view ExecResult::stdout_text() const noexcept {
  return outcome ? std::string_view(outcome->stdout_text) : std::string_view();
}

std::string_view ExecResult::stderr_text() const noexcept {
  return outcome ? std::string_view(outcome->stderr_text) : std::string_view();
}

std::optional<std::int32_t> ExecResult::exit_code() const noexcept {
  return outcome ? outcome->exit_code : std::nullopt;
}

bool ExecResult::ok() const noexcept {
  // An empty exit code, as for a death by signal, compares unequal to 0, so ok() is false.
  return outcome && outcome->exit_code == 0 && !outcome->timed_out;
}

}  // namespace tarnwick::app
