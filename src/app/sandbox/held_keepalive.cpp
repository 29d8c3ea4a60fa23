/*
 * Builds and starts a session keepalive from caller settings given in seconds, for either an owned
 * session or one held through a sandbox. For a sandbox holder, the lock is held only while the
 * session is copied, the running probe is built and the record's idle window is read; the
 * keepalive loop itself runs without the lock. The stop and wait calls simply forward to the
 * KeepAwake handle and keep it alive for the whole await.
 */
#include "app/sandbox/held_keepalive.hpp"

#include <utility>
#include <variant>

namespace tarnwick::app {
namespace {

// Fallback idle window of 60 s, used when neither the request nor the sandbox record gives one.
constexpr core::TimeSpan kDefaultIdleWindow{60, 0};

// An absent value stays absent; a value that seconds_to_duration_checked rejects turns into that
// call's error.
core::Result<std::optional<core::TimeSpan>> optional_span(const std::optional<double>& seconds) {
  if (!seconds) return std::optional<core::TimeSpan>();
  auto span = core::seconds_to_duration_checked(*seconds, "");
  if (!span) return core::fail(std::move(span.error()));
  return std::optional<core::TimeSpan>(*span);
}

// What the keepalive reads from its holder.
struct KeepAwakeSource {
  // Optional only so the struct can be default-built; both branches of start_keep_awake set it
  // before KeepAwake::start uses it.
  std::optional<Session> session;
  // Left default-built for an owned session; for a sandbox holder it comes from still_running on
  // the cell.
  RunningProbe probe;
  std::optional<core::TimeSpan> sandbox_window;
};

}  // namespace

boost::asio::awaitable<core::Result<std::shared_ptr<KeepAwake>>> start_keep_awake(SessionHolder holder,
                                                                                   KeepAwakeRequest request,
                                                                                   TaskSpawner spawn) {
  // The idle window is checked before any lock is taken, so a bad window fails without waiting on
  // the sandbox.
  auto window_arg = optional_span(request.idle_window);
  if (!window_arg) co_return core::fail(std::move(window_arg.error()));

  KeepAwakeSource source;
  if (auto* owned = std::get_if<Session>(&holder.held)) {
    source.session = *owned;
  } else {
    const SandboxHandle& cell = std::get<SandboxHandle>(holder.held);
    // The guard lives only inside this else block and is released at its closing brace, before the
    // options are built or the loop starts.
    auto guard = co_await cell->lock();
    if (!guard) co_return core::fail(std::move(guard.error()));
    const Sandbox& record = cell->record();
    if (!record.session) {
      co_return core::fail(
          core::Error::make(core::ErrorKind::Precondition, "this sandbox holds no running session to keep awake"));
    }
    source.session = *record.session;
    source.probe = still_running(*cell);
    source.sandbox_window = record.idle_window;
  }  // only the copy, the probe and the window are read under the lock

  // Precedence is request, then record, then default. For example, no requested window and a
  // record window of 300 s gives 300 s; an owned session with no requested window gives 60 s.
  const core::TimeSpan window = window_arg->value_or(source.sandbox_window.value_or(kDefaultIdleWindow));
  KeepAwakeOptions options = KeepAwakeOptions::for_window(window);
  // The interval and ceiling are checked only after the sandbox lock has been released, so an
  // invalid one still costs a sandbox holder one lock wait.
  auto interval = optional_span(request.interval);
  if (!interval) co_return core::fail(std::move(interval.error()));
  auto max_duration = optional_span(request.max_duration);
  if (!max_duration) co_return core::fail(std::move(max_duration.error()));
  // The interval overrides what for_window set only when it is given; max_duration,
  // tolerated_errors and while_busy are always written from the request.
  if (*interval) options.interval = **interval;
  options.max_duration = *max_duration;
  options.tolerated_errors = request.tolerated_errors.value_or(kDefaultToleratedErrors);
  options.while_busy = request.while_busy;
  co_return KeepAwake::start(*source.session, std::move(options), std::move(source.probe), spawn);
}

boost::asio::awaitable<core::Result<KeepAwakeReport>> stop_keep_awake(std::shared_ptr<KeepAwake> keepalive) {
  co_return co_await keepalive->stop();
}

boost::asio::awaitable<std::optional<core::Result<KeepAwakeReport>>> wait_keep_awake(
    std::shared_ptr<KeepAwake> keepalive, std::optional<core::TimeSpan> timeout) {
  co_return co_await keepalive->wait(timeout);
}

}  // namespace tarnwick::app
