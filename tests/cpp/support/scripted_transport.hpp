// A control-plane transport that answers from scripts.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/control/transport.hpp"
#include "support/virtual_clock.hpp"

namespace tarnwick::test_support {

// An answer of this status, body and x-amzn-errortype.
inline app::ControlResponse reply(std::uint16_t status, std::string body = "{}",
                                  std::optional<std::string> error_type = {}) {
  return app::ControlResponse{std::move(body), std::move(error_type), status};
}

// A request is recorded with the virtual time it came at, then takes its answer from the first
// of: its operation's script (a queue whose last answer repeats), `respond`, and a 500.
class ScriptedTransport final : public app::ControlTransport {
 public:
  using Answer = core::Result<app::ControlResponse>;
  struct Sent {
    std::string operation;
    std::string path;
    std::optional<std::string> body;
    app::Method method;
    std::chrono::nanoseconds at;
  };

  explicit ScriptedTransport(std::shared_ptr<const VirtualClock> clock = nullptr) : clock_(std::move(clock)) {}

  boost::asio::awaitable<Answer> send(app::ControlRequest r) override {
    const std::string operation(r.operation);
    sent.push_back(Sent{operation, r.path, r.body, r.method, clock_ ? clock_->now : std::chrono::nanoseconds{0}});
    ++sends;
    if (auto it = scripts.find(operation); it != scripts.end() && !it->second.empty()) {
      auto& queue = it->second;
      Answer next = queue.front();
      if (queue.size() > 1) queue.pop_front();
      co_return next;
    }
    if (respond) co_return respond(r);
    co_return reply(500);
  }
  boost::asio::awaitable<core::Result<void>> check_credentials() override {
    if (credentials_error) co_return core::fail(*credentials_error);
    co_return core::Result<void>{};
  }

  // Appends 200 answers with these bodies to the operation's script.
  void say(const std::string& operation, std::initializer_list<std::string> bodies) {
    for (const auto& b : bodies) scripts[operation].push_back(reply(200, b));
  }
  // Replaces the operation's script.
  void script(const std::string& operation, std::deque<Answer> answers) { scripts[operation] = std::move(answers); }

  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.operation);
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.path);
    return out;
  }

  std::map<std::string, std::deque<Answer>> scripts;
  std::function<Answer(const app::ControlRequest&)> respond;
  std::optional<core::Error> credentials_error;
  std::vector<Sent> sent;
  // The count of `sent`, for a test that watches it from another thread.
  std::atomic<int> sends{0};

 private:
  std::shared_ptr<const VirtualClock> clock_;
};

}  // namespace tarnwick::test_support
