// The arguments every exec start shares (`run`, `spawn`, `run_sync`, `run_to_completion`)
// and the start request made of them, its exec id minted at conversion when none is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/session/split.hpp"
#include "core/exec_options.hpp"
#include "python/args.hpp"

namespace tarnwick::python {

struct ExecArgs {
  Command command;
  ShellArg shell;
  std::optional<std::string> cwd;
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<Principal> user;
  std::optional<Principal> group;
  std::optional<double> timeout_sec;
  bool stdin_open = false;
  std::optional<std::string> exec_id;
  bool reap_group_on_exit = false;
  bool poweroff_on_exit = false;
  bool inherit_image_env = false;
};

// The keywords after `command`, from `slots[first]` on, in this order: shell, cwd, env, user,
// group, timeout_sec, stdin, exec_id, reap_group_on_exit, poweroff_on_exit, inherit_image_env.
bool extract_exec_keywords(const Slots& slots, std::size_t first, ExecArgs& out);

// The start request: argv never split (one text is one element), `timeout_sec` passed on
// unchanged, an id minted now ("x-" and 16 hex digits) when none was given. Checks nothing.
core::ExecOptions exec_request_from_args(ExecArgs args);

// The output-stream keywords of `spawn`, as given.
struct StreamArgs {
  std::uint64_t offset = 0;
  bool reconnect = true;
  std::optional<std::uint32_t> max_reconnects;
  std::optional<double> idle_timeout;
  std::optional<std::string> gap_policy;
};

// From `slots[first]` on, in this order: offset (None refused), reconnect, max_reconnects,
// idle_timeout, gap_policy.
bool extract_stream_keywords(const Slots& slots, std::size_t first, StreamArgs& out);

// The stream settings both `spawn` and `ExecHandle.stream` build: 20 reconnects unless given
// (0 stays 0), 60 s of idle timeout unless given, which must be a duration.
core::Result<app::StreamOptions> stream_options(std::uint64_t offset, bool reconnect,
                                                std::optional<std::uint32_t> max_reconnects,
                                                std::optional<double> idle_timeout);

// `spawn`'s settings and gap policy: the policy is checked first, byte for byte ("error" or
// "event"; None is "error"), then the idle timeout. The stream itself never fails on a gap:
// the policy decides.
core::Result<std::pair<app::StreamOptions, app::GapPolicy>> stream_options_from_args(StreamArgs args);

}  // namespace tarnwick::python
