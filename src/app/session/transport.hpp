// The part of a session through which daemon requests are sent, shared by counted reference
// among the session and what it starts.
#pragma once

namespace tarnwick::app {

class SessionTransport {
 public:
  virtual ~SessionTransport() = default;
};

}  // namespace tarnwick::app
