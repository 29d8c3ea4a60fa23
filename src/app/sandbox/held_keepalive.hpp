// `Session.keep_awake` on a session held the way a Python `Session` holds it, and the waits of
// the handle it answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/held_session.hpp"
#include "app/session/keepalive.hpp"

namespace tarnwick::app {

// The keepalive's settings as the caller gave them, in seconds.
struct KeepAwakeRequest {
  std::optional<double> interval;
  bool while_busy = false;
  std::optional<double> max_duration;
  std::optional<double> idle_window;
  std::optional<std::uint32_t> tolerated_errors;
};

// Starts a keepalive on the holder's session and answers its handle at once. In order: the
// idle window is checked; for a sandbox-held session only the session, the running probe and
// the record's idle window are read under the sandbox lock (Precondition "this sandbox holds
// no running session to keep awake" when it holds none); the interval and the ceiling are
// checked; the loop is put on a runtime through `spawn`. The window is the one given, else
// the sandbox's, else 60 s.
boost::asio::awaitable<core::Result<std::shared_ptr<KeepAwake>>> start_keep_awake(SessionHolder holder,
                                                                                   KeepAwakeRequest request,
                                                                                   TaskSpawner spawn);

// The handle's stop and its wait, each holding the handle for the whole wait.
boost::asio::awaitable<core::Result<KeepAwakeReport>> stop_keep_awake(std::shared_ptr<KeepAwake> keepalive);
boost::asio::awaitable<std::optional<core::Result<KeepAwakeReport>>> wait_keep_awake(
    std::shared_ptr<KeepAwake> keepalive, std::optional<core::TimeSpan> timeout);

}  // namespace tarnwick::app
