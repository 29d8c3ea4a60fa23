// A guest daemon that answers from scripts, and the rig most session tests build around it:
// a virtual clock, the daemon, an io_context and sessions over them.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/ports/daemon_backend.hpp"
#include "app/sandbox/record.hpp"
#include "app/session/exec.hpp"
#include "app/session/session.hpp"
#include "core/async/stop.hpp"
#include "support/io_driver.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::test_support {

// One answer to a stream request: a refusal, or a status and a body given chunk by chunk that
// then ends, fails, or stays silent for an hour of virtual time.
struct ScriptedStream {
  std::optional<core::Error> refuse;
  std::uint16_t status = 200;
  std::vector<std::string> chunks;
  std::optional<core::Error> fail;
  bool hang = false;

  static ScriptedStream body(std::vector<std::string> chunks) {
    ScriptedStream s;
    s.chunks = std::move(chunks);
    return s;
  }
  static ScriptedStream refusal(core::Error e) {
    ScriptedStream s;
    s.refuse = std::move(e);
    return s;
  }
  static ScriptedStream answering(std::uint16_t status) {
    ScriptedStream s;
    s.status = status;
    return s;
  }
  static ScriptedStream failing(core::Error e) {
    ScriptedStream s;
    s.fail = std::move(e);
    return s;
  }
  static ScriptedStream hanging(std::vector<std::string> chunks) {
    ScriptedStream s = body(std::move(chunks));
    s.hang = true;
    return s;
  }
};

// A request is recorded first, then waits for `gate` and `delay` when they are set, then takes
// its answer from the first of: the route of its path, `respond`, `answers`. A route and
// `answers` are queues whose last answer repeats. A stream request takes the next of
// `streams`; when none is left, a body that ends at once.
class ScriptedDaemon final : public app::DaemonBackend {
 public:
  using Answer = core::Result<app::DaemonResponse>;
  struct Sent {
    app::DaemonRequest request;  // as sent: its body still shares the caller's buffer
    bool stream = false;
    std::chrono::nanoseconds at{0};  // the virtual time it came at

    // "POST /v1/exec/start", or "STREAM /v1/exec/e/stream?offset=0".
    std::string line() const { return (stream ? std::string("STREAM") : request.method) + " " + request.path; }
    std::string body() const { return std::string(request.body.view()); }
  };

  // The clock stamps each request and times `delay` and silent streams.
  explicit ScriptedDaemon(std::shared_ptr<VirtualClock> clock = nullptr) : clock_(std::move(clock)) {}

  boost::asio::awaitable<Answer> send(app::DaemonRequest request) override {
    sent.push_back(Sent{request, false, now()});
    if (gate) {
      // A held exchange ignores cancellation, as a stuck connection would.
      auto unbound = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
      co_await gate->async_wait(unbound);
    }
    if (delay > core::TimeSpan{}) co_await clock_->sleep(delay);
    if (auto* queue = route_of(request.path)) co_return take(*queue);
    if (respond) co_return respond(request);
    co_return take(answers);
  }

  boost::asio::awaitable<core::Result<app::StreamingResponse>> open_stream(app::DaemonRequest request,
                                                                           core::TimeSpan) override {
    sent.push_back(Sent{request, true, now()});
    ScriptedStream script;
    if (!streams.empty()) {
      script = std::move(streams.front());
      streams.pop_front();
    }
    if (script.refuse) co_return core::fail(*script.refuse);
    app::StreamingResponse r;
    r.status = script.status;
    if (script.status >= 300) r.body_prefix = "refused";
    r.chunks = std::make_unique<Body>(std::move(script), clock_, &reads);
    co_return r;
  }

  // Answers requests whose path is `path`, or ends with what follows a leading "*".
  void route(std::string path, std::deque<Answer> queue) { routes_[std::move(path)] = std::move(queue); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.line());
    return out;
  }
  std::vector<std::chrono::nanoseconds> times() const {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& s : sent) out.push_back(s.at);
    return out;
  }

  std::deque<Answer> answers;
  std::function<Answer(const app::DaemonRequest&)> respond;
  std::deque<ScriptedStream> streams;
  core::TimeSpan delay{};
  std::shared_ptr<core::StopSignal> gate;
  std::vector<Sent> sent;
  int reads = 0;  // chunk pulls over every stream

 private:
  class Body final : public app::ChunkStream {
   public:
    Body(ScriptedStream script, std::shared_ptr<VirtualClock> clock, int* reads)
        : script_(std::move(script)), clock_(std::move(clock)), reads_(reads) {}
    boost::asio::awaitable<core::Result<std::optional<std::string>>> next() override {
      ++*reads_;
      if (next_ < script_.chunks.size()) co_return std::optional<std::string>(script_.chunks[next_++]);
      if (script_.hang) co_await clock_->sleep(core::TimeSpan{3600, 0});
      if (script_.fail) co_return core::fail(*script_.fail);
      co_return std::optional<std::string>();
    }

   private:
    ScriptedStream script_;
    std::size_t next_ = 0;
    std::shared_ptr<VirtualClock> clock_;
    int* reads_;
  };

  std::chrono::nanoseconds now() const { return clock_ ? clock_->now : std::chrono::nanoseconds{0}; }

  std::deque<Answer>* route_of(const std::string& path) {
    if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
    for (auto& [key, queue] : routes_) {
      if (key.starts_with('*') && path.ends_with(std::string_view(key).substr(1))) return &queue;
    }
    return nullptr;
  }

  Answer take(std::deque<Answer>& queue) const {
    if (queue.empty()) return core::fail(core::Error::make(core::ErrorKind::Unexpected, "no answer scripted"));
    Answer next = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return next;
  }

  std::shared_ptr<VirtualClock> clock_;
  std::map<std::string, std::deque<Answer>> routes_;
};

// A 200 answer with this body.
inline ScriptedDaemon::Answer daemon_ok(std::string body) { return app::DaemonResponse{200, {}, std::move(body)}; }

// A virtual clock, a daemon stamped by it, the io_context they run on, and direct sessions over
// them (token "tok", port 9000, egress posture 1).
struct DaemonRig {
  explicit DaemonRig(VirtualClock::Mode mode = VirtualClock::Mode::Advance)
      : clock(std::make_shared<VirtualClock>(mode)), daemon(std::make_shared<ScriptedDaemon>(clock)) {}

  app::Session session() const {
    auto t = std::make_shared<app::SessionTransport>("tok", core::TimeSpan{60, 0}, daemon, nullptr, clock);
    return app::Session("http://vm", t, identity, 9000, 1);
  }
  app::ExecHandle handle(std::string id = "e") const { return app::ExecHandle{std::move(id), session().transport()}; }
  // A RUNNING record holding a session.
  app::SandboxHandle cell() const {
    app::Sandbox record(nullptr);
    record.session = session();
    record.mark_lifecycle(app::RorozodUtate::Running);
    return app::new_sandbox_handle(std::move(record));
  }
  // Answers the exec calls of a command that runs for `polls` polls, then exits.
  void exec_script(int polls) {
    daemon->route("/v1/procs", {daemon_ok(R"({"procs":[]})")});
    daemon->route("/v1/exec/start", {daemon_ok(R"({"exec_id":"","phase":"running"})")});
    daemon->route("*/kill", {daemon_ok(R"({"exec_id":"k","killed":true})")});
    daemon->route("*/ack", {daemon_ok(R"({"exec_id":"e","phase":"acked"})")});
    daemon->answers.assign(static_cast<std::size_t>(polls), daemon_ok(R"({"exec_id":"e","phase":"running"})"));
    daemon->answers.push_back(daemon_ok(R"({"exec_id":"e","phase":"exited"})"));
  }

  // Runs `op` to its end in virtual time.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return run_in_virtual_time(io, *clock, std::move(op));
  }

  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<ScriptedDaemon> daemon;
  std::shared_ptr<app::UploadIdentityCell> identity = std::make_shared<app::UploadIdentityCell>();
  boost::asio::io_context io;
};

// A rig whose daemon answers the exec calls of a command that exits at its first poll.
struct ExecRig : DaemonRig {
  ExecRig() { exec_script(0); }
};

}  // namespace tarnwick::test_support
