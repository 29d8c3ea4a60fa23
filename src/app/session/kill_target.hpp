// One exec in one session, as a kill call addresses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/session/transport.hpp"

namespace tarnwick::app {

class KillTarget {
 public:
  // Takes one more reference to the transport and an owned copy of the exec id; the
  // caller's reference and text are left as they were.
  static KillTarget make(const std::shared_ptr<SessionTransport>& transport, std::string_view exec_id);

  const std::string& exec_id() const noexcept { return exec_id_; }
  const std::shared_ptr<SessionTransport>& transport() const noexcept { return transport_; }

 private:
  KillTarget(std::shared_ptr<SessionTransport> transport, std::string exec_id)
      : exec_id_(std::move(exec_id)), transport_(std::move(transport)) {}

  std::string exec_id_;
  std::shared_ptr<SessionTransport> transport_;
};

}  // namespace tarnwick::app
