#include "python/exec_args.hpp"

#include <map>

#include <fmt/format.h>

#include "app/session/exec_id.hpp"
#include "core/text.hpp"
#include "edges/clock/clock.hpp"

namespace tarnwick::python {

bool extract_exec_keywords(const Slots& s, std::size_t i, ExecArgs& out) {
  return extract_shell(s[i], "shell", out.shell) && extract_opt_str(s[i + 1], "cwd", out.cwd) &&
         extract_opt_str_map(s[i + 2], "env", out.env) && extract_opt_principal(s[i + 3], "user", out.user) &&
         extract_opt_principal(s[i + 4], "group", out.group) &&
         extract_opt_f64(s[i + 5], "timeout_sec", out.timeout_sec) && extract_bool(s[i + 6], "stdin", out.stdin_open) &&
         extract_opt_str(s[i + 7], "exec_id", out.exec_id) &&
         extract_bool(s[i + 8], "reap_group_on_exit", out.reap_group_on_exit) &&
         extract_bool(s[i + 9], "poweroff_on_exit", out.poweroff_on_exit) &&
         extract_bool(s[i + 10], "inherit_image_env", out.inherit_image_env);
}

core::ExecOptions exec_request_from_args(ExecArgs a) {
  static const edges::RuntimeClock wall_clock;
  std::string id = a.exec_id ? std::move(*a.exec_id) : app::new_exec_id(wall_clock);
  auto options = core::ExecOptions::make(std::move(id), a.command.argv());
  options.shell = std::move(a.shell.value);
  options.cwd = std::move(a.cwd);
  if (a.env) options.env = std::map<std::string, std::string>(a.env->begin(), a.env->end());
  if (a.user) options.user = std::move(a.user->value);
  if (a.group) options.group = std::move(a.group->value);
  options.timeout = a.timeout_sec;
  options.stdin_open = a.stdin_open;
  options.reap_group_on_exit = a.reap_group_on_exit;
  options.poweroff_on_exit = a.poweroff_on_exit;
  options.inherit_image_env = a.inherit_image_env;
  return options;
}

bool extract_stream_keywords(const Slots& s, std::size_t i, StreamArgs& out) {
  return extract_u64(s[i], "offset", out.offset) && extract_bool(s[i + 1], "reconnect", out.reconnect, true) &&
         extract_opt_u32(s[i + 2], "max_reconnects", out.max_reconnects) &&
         extract_opt_f64(s[i + 3], "idle_timeout", out.idle_timeout) &&
         extract_opt_str(s[i + 4], "gap_policy", out.gap_policy);
}

constexpr std::uint32_t kDefaultMaxReconnects = 20;
constexpr core::TimeSpan kDefaultIdleTimeout{60, 0};

core::Result<app::StreamOptions> stream_options(std::uint64_t offset, bool reconnect,
                                                std::optional<std::uint32_t> max_reconnects,
                                                std::optional<double> idle_timeout) {
  app::StreamOptions o;
  o.offset = offset;
  o.reconnect = reconnect;
  o.max_reconnects = max_reconnects.value_or(kDefaultMaxReconnects);
  o.idle_timeout = kDefaultIdleTimeout;
  if (idle_timeout) {
    auto span = core::seconds_to_duration_checked(*idle_timeout, "");
    if (!span) return core::fail(std::move(span.error()));
    o.idle_timeout = *span;
  }
  return o;
}

core::Result<std::pair<app::StreamOptions, app::GapPolicy>> stream_options_from_args(StreamArgs a) {
  app::GapPolicy policy = app::GapPolicy::Error;
  if (a.gap_policy && *a.gap_policy == "event") {
    policy = app::GapPolicy::Event;
  } else if (a.gap_policy && *a.gap_policy != "error") {
    return core::fail(core::Error::make(
        core::ErrorKind::InvalidArg,
        fmt::format("gap policy {} is not one of \"error\" or \"event\"", core::quoted(*a.gap_policy))));
  }
  auto options = stream_options(a.offset, a.reconnect, a.max_reconnects, a.idle_timeout);
  if (!options) return core::fail(std::move(options.error()));
  options->error_on_gap = false;
  return std::pair(std::move(*options), policy);
}

}  // namespace tarnwick::python

