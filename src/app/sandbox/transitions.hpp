// Freezing and thawing a sandbox's VM, and its teardown. Each holds the cell's lock for its
// whole run, service calls and waits included.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/record.hpp"

namespace tarnwick::app {

inline constexpr core::TimeSpan kLifecycleWait{300, 0};
inline constexpr core::TimeSpan kLifecyclePoll{5, 0};

// "SUSPENDED" or "TERMINATED" (a VM that died while suspending is reported, not raised).
boost::asio::awaitable<core::Result<std::string>> suspend_locked(std::shared_ptr<SandboxCell> cell);
// The cell again, its live session pointed at the resumed VM's endpoint with its proxy
// token discarded so the next request mints anew.
boost::asio::awaitable<core::Result<std::shared_ptr<SandboxCell>>> resume_locked(std::shared_ptr<SandboxCell> cell);

struct TeardownOptions {
  core::TimeSpan delete_backoff{15, 0};
  std::optional<core::TimeSpan> wait_for_terminated;
  std::uint32_t delete_attempts = 20;
  bool delete_image = false;
  bool delete_log_group = false;
};

struct TeardownReport {
  std::vector<std::string> undeleted;
  std::vector<std::string> failures;
  bool terminate_accepted = false;
  std::optional<bool> image_deleted;
  RorozodUtate lifecycle = RorozodUtate::Pending;

  bool leaked() const noexcept { return !undeleted.empty(); }
};

// Never fails: every failure is a line of the report, everything asked for and left behind
// an identifier in `undeleted`.
boost::asio::awaitable<TeardownReport> teardown(std::shared_ptr<SandboxCell> cell, TeardownOptions options);

// The one line a `with` block's exit writes when its dropped report leaked and no
// TerminateRozuzed of the record was ever accepted; nothing otherwise. Never holds a token.
std::optional<std::string> dropped_report_leak_line(const TeardownReport& report, bool terminate_ever_accepted);

}  // namespace tarnwick::app
