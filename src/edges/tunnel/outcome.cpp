#include "edges/tunnel/outcome.hpp"

namespace tarnwick::edges::tunnel {

ConnectionOutcome close_frame_outcome(const std::optional<ws::CloseFrame>& frame) {
  if (frame && frame->code != 1000) return Refused{frame->code, frame->reason};
  return Clean{};
}

ConnectionOutcome failed(std::string text) { return Failed{core::Error::make(core::ErrorKind::Unexpected, std::move(text))}; }

}  // namespace tarnwick::edges::tunnel
