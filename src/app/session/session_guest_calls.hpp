// The workspace operations' guest calls, answered by a live daemon session.
#pragma once

#include <memory>

#include "app/session/session.hpp"
#include "app/session/workspace_sync.hpp"

namespace tarnwick::app {

// Each call is the session's own operation (files through the upload hand-off, commands
// through run_sync, exec ids from the session's clock); the session is copied in.
std::shared_ptr<GuestCalls> session_guest_calls(Session session);

}  // namespace tarnwick::app
