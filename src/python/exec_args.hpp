// The arguments every exec start shares (`run`, `spawn`, `run_sync`, `run_to_completion`)
// and the start request made of them, its exec id minted at conversion when none is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/exec_options.hpp"
#include "python/args.hpp"

namespace tarnwick::python {

// The keywords from `shell` to `timeout_sec`.
struct ExecLaunchKeywords {
  ShellArg shell;
  std::optional<std::string> cwd;
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<Principal> user;
  std::optional<Principal> group;
  std::optional<double> timeout_sec;
  static constexpr auto params =
      arguments(keyword("shell", &ExecLaunchKeywords::shell, "..."), keyword("cwd", &ExecLaunchKeywords::cwd),
                keyword("env", &ExecLaunchKeywords::env), keyword("user", &ExecLaunchKeywords::user),
                keyword("group", &ExecLaunchKeywords::group), keyword("timeout_sec", &ExecLaunchKeywords::timeout_sec));
};

// The keywords from `exec_id` to `inherit_image_env`.
struct ExecTrackKeywords {
  std::optional<std::string> exec_id;
  bool reap_group_on_exit = false;
  bool poweroff_on_exit = false;
  bool inherit_image_env = false;
  static constexpr auto params =
      arguments(keyword("exec_id", &ExecTrackKeywords::exec_id),
                keyword("reap_group_on_exit", &ExecTrackKeywords::reap_group_on_exit, "False"),
                keyword("poweroff_on_exit", &ExecTrackKeywords::poweroff_on_exit, "False"),
                keyword("inherit_image_env", &ExecTrackKeywords::inherit_image_env, "False"));
};

// Every start keyword, `stdin` between the two runs (`run_to_completion` has none: it splices
// the two runs alone).
struct ExecKeywords {
  ExecLaunchKeywords launch;
  bool stdin_open = false;
  ExecTrackKeywords track;
  static constexpr auto params = arguments(group(&ExecKeywords::launch), keyword("stdin", &ExecKeywords::stdin_open, "False"),
                                           group(&ExecKeywords::track));
};

// The start request: argv never split (one text is one element), `timeout_sec` passed on
// unchanged, an id minted now ("x-" and 16 hex digits) when none was given. Checks nothing.
core::ExecOptions exec_request(const Command& command, ExecKeywords keywords);

// The output-stream keywords of `spawn`, as given.
struct StreamKeywords {
  std::uint64_t offset = 0;
  bool reconnect = true;
  std::optional<std::uint32_t> max_reconnects;
  std::optional<double> idle_timeout;
  std::optional<std::string> gap_policy;
  static constexpr auto params =
      arguments(keyword("offset", &StreamKeywords::offset, "0"), keyword("reconnect", &StreamKeywords::reconnect, "True"),
                keyword("max_reconnects", &StreamKeywords::max_reconnects),
                keyword("idle_timeout", &StreamKeywords::idle_timeout), keyword("gap_policy", &StreamKeywords::gap_policy));
};

}  // namespace tarnwick::python
