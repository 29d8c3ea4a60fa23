#include "app/session/kill_target.hpp"

namespace tarnwick::app {

KillTarget KillTarget::make(const std::shared_ptr<SessionTransport>& transport, std::string_view exec_id) {
  // The reference is taken first; should the copy of the text fail, the reference is
  // released again as the stack unwinds.
  std::shared_ptr<SessionTransport> held = transport;
  return KillTarget(std::move(held), std::string(exec_id));
}

}  // namespace tarnwick::app
