/*
 * Builds connection outcomes: close frames sorted into Refused or Clean, failures wrapped as
 * Unexpected errors, and credentials masked in a Refused reason.
 */
#include "edges/tunnel/outcome.hpp"

#include "core/redact.hpp"

namespace tarnwick::edges::tunnel {

ConnectionOutcome close_frame_outcome(const std::optional<ws::CloseFrame>& frame) {
  // A close with code 1001 and reason "bye" gives Refused{1001, "bye"}.
  if (frame && frame->code != 1000) return Refused{frame->code, frame->reason};
  return Clean{};
}

ConnectionOutcome failed(std::string text) { return Failed{core::Error::make(core::ErrorKind::Unexpected, std::move(text))}; }

ConnectionOutcome mask_close_reason(ConnectionOutcome outcome, std::span<const std::string> secrets) {
  if (auto* refused = std::get_if<Refused>(&outcome)) refused->detail = core::redact_secrets(refused->detail, secrets);
  return outcome;
}

}  // namespace tarnwick::edges::tunnel
