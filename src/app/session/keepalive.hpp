// Keeping a VM awake: a background task polls the daemon's health (the traffic the platform
// counts as activity) until it is stopped, its own limits end it, or the VM stops running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/session/session.hpp"
#include "core/async/stop.hpp"
#include "core/async/watch.hpp"
#include "core/error.hpp"
#include "core/process_lock.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app {

inline constexpr std::uint32_t kDefaultToleratedErrors = 3;

struct KeepAwakeOptions {
  core::TimeSpan interval{20, 0};
  core::TimeSpan idle_window{60, 0};
  std::optional<core::TimeSpan> max_duration;
  std::uint32_t tolerated_errors = kDefaultToleratedErrors;
  bool while_busy = false;

  // The defaults for a window: a third of it, at most 20 s, between polls.
  static KeepAwakeOptions for_window(core::TimeSpan idle_window);
};

// The four checks in order; InvalidArg at the first refusal.
core::Result<void> validate_keepalive(const KeepAwakeOptions& options);

enum class KeepAwakeEnd : std::uint8_t { Stopped, Idle, Elapsed, NotRunning };
// "stopped", "idle", "elapsed", "not-running".
std::string_view keep_awake_end_name(KeepAwakeEnd end) noexcept;

struct KeepAwakeReport {
  KeepAwakeEnd end = KeepAwakeEnd::Stopped;
  std::uint64_t polls = 0;
  std::optional<bool> last_busy;
  core::TimeSpan elapsed;
  friend bool operator==(const KeepAwakeReport&, const KeepAwakeReport&) = default;
};

// Answers true while the VM may still be polled; read before every poll.
using RunningProbe = std::function<bool()>;
// Puts the loop task on a runtime; the task must run to its end.
using TaskSpawner = std::function<void(boost::asio::awaitable<void>)>;

// The handle of one keepalive. Dropping it stops the loop.
class KeepAwake {
 public:
  // Validates first (nothing is spawned on a refusal), then spawns the loop and answers at once.
  static core::Result<std::shared_ptr<KeepAwake>> start(const Session& session, KeepAwakeOptions options,
                                                         RunningProbe still_running, const TaskSpawner& spawn);
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Asks for the stop (before anything is awaited), then waits for the outcome. Every later
  // stop or wait answers the same outcome.
  boost::asio::awaitable<core::Result<KeepAwakeReport>> stop();
  // Fires the stop only; what `stop` does before it waits.
  void request_stop();
  // The outcome, or nothing when `timeout` passes first; no timeout waits without end.
  boost::asio::awaitable<std::optional<core::Result<KeepAwakeReport>>> wait(std::optional<core::TimeSpan> timeout);
  bool running() const { return !done_.get(); }
  // The outcome once the loop has ended; nothing while it runs. Never waits.
  std::optional<core::Result<KeepAwakeReport>> finished_outcome() const;

  // Its lock is a ProcessLock: a child of fork() may read the outcome of a loop of its parent's.
  struct Outcome {
    core::ProcessLock mutex;
    std::optional<std::variant<KeepAwakeReport, core::Error>> value;
  };

 private:
  KeepAwake(std::shared_ptr<ClockPort> clock, core::StopSignal stop, core::Watch<bool> done,
            std::shared_ptr<Outcome> outcome)
      : clock_(std::move(clock)), sender_(std::move(stop)), done_(std::move(done)), outcome_(std::move(outcome)) {}

  boost::asio::awaitable<core::Result<KeepAwakeReport>> outcome();
  // The recorded outcome; called once the done flag is up.
  core::Result<KeepAwakeReport> recorded_outcome() const;

  std::shared_ptr<ClockPort> clock_;
  std::mutex sender_mutex_;
  std::optional<core::StopSignal> sender_;
  core::Watch<bool> done_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace tarnwick::app
