// A daemon that answers every exec request at once (an exec stays "running" for a set number
// of polls) and a session over it in a sandbox cell: the rig of the tests of operations that
// hold a sandbox's session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app/ports/daemon_backend.hpp"
#include "app/sandbox/record.hpp"
#include "app/session/session.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::test_support {

class ScriptedDaemon final : public app::DaemonBackend {
 public:
  boost::asio::awaitable<core::Result<app::DaemonResponse>> send(app::DaemonRequest request) override {
    sent.push_back(request.method + " " + request.path);
    bodies.push_back(request.body);
    if (request.path == "/v1/procs") co_return app::DaemonResponse{200, {}, R"({"procs":[]})"};
    if (request.path == "/v1/exec/start") co_return app::DaemonResponse{200, {}, R"({"exec_id":"","phase":"running"})"};
    if (request.path.ends_with("/kill")) co_return app::DaemonResponse{200, {}, R"({"exec_id":"k","killed":true})"};
    if (request.path.ends_with("/ack")) co_return app::DaemonResponse{200, {}, R"({"exec_id":"e","phase":"acked"})"};
    const char* phase = polls_before_exit-- > 0 ? "running" : "exited";
    co_return app::DaemonResponse{200, {}, std::string(R"({"exec_id":"e","phase":")") + phase + R"("})"};
  }
  boost::asio::awaitable<core::Result<app::StreamingResponse>> open_stream(app::DaemonRequest,
                                                                           core::TimeSpan) override {
    co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, "no streams"));
  }
  std::vector<std::string> sent;    // "METHOD /path", in order
  std::vector<std::string> bodies;  // the request bodies, in the same order
  int polls_before_exit = 0;
};

struct ScriptedDaemonRig {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(VirtualClock::Mode::Advance);
  std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>();
  boost::asio::io_context io;

  app::Session session() const {
    auto t = std::make_shared<app::SessionTransport>("tok", core::TimeSpan{60, 0}, daemon, nullptr, clock);
    return app::Session("http://vm", t, std::make_shared<app::UploadIdentityCell>(), 9000, 1);
  }
  // A RUNNING record holding the session.
  app::SandboxHandle cell() const {
    app::Sandbox record(nullptr);
    record.session = session();
    record.mark_lifecycle(app::RorozodUtate::Running);
    return app::new_sandbox_handle(std::move(record));
  }
};

}  // namespace tarnwick::test_support
