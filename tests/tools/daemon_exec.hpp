// daemon_call's "calls" op: exec, health and output calls of a session, one JSON line each
// (a stream one line per item). Included by daemon_call.cpp only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include "app/session/exec.hpp"
#include "core/exec_options.hpp"
#include "core/time_span.hpp"
#include "tool_support.hpp"

namespace tarnwick::tools {

using nlohmann::json;

inline core::TimeSpan span_of(const json& v) {
  auto span = core::seconds_to_duration_checked(v.get<double>(), "daemon_call");
  if (!span) throw std::runtime_error(span.error().message());
  return *span;
}

inline std::optional<core::Principal> principal_of(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return core::Principal(v.get<std::string>());
  return core::Principal(v.get<std::uint32_t>());
}

// Members as the start body names them; absent ones take the defaults.
inline core::ExecOptions exec_options_of(const json& in) {
  auto o = core::ExecOptions::make(in.value("exec_id", std::string()), in.at("command").get<std::vector<std::string>>());
  if (in.contains("shell")) {
    const auto& shell = in["shell"];
    o.shell = shell.is_string() ? core::ShellChoice(shell.get<std::string>()) : core::ShellChoice(shell.get<bool>());
  }
  if (in.contains("cwd") && !in["cwd"].is_null()) o.cwd = in["cwd"].get<std::string>();
  if (in.contains("env")) o.env = in["env"].get<std::map<std::string, std::string>>();
  if (in.contains("user")) o.user = principal_of(in["user"]);
  if (in.contains("group")) o.group = principal_of(in["group"]);
  if (in.contains("timeout_sec") && !in["timeout_sec"].is_null()) {
    const auto& t = in["timeout_sec"];
    // JSON has no infinities: the texts "inf", "-inf" and "nan" stand for them.
    o.timeout = t.is_string() ? std::stod(t.get<std::string>()) : t.get<double>();
  }
  o.stdin_open = in.value("stdin", false);
  o.reap_group_on_exit = in.value("reap_group_on_exit", false);
  o.poweroff_on_exit = in.value("poweroff_on_exit", false);
  o.inherit_image_env = in.value("inherit_image_env", false);
  return o;
}

inline json optional_json(const auto& v) { return v ? json(*v) : json(nullptr); }

inline json outcome_json(const app::Outcome& o) {
  return json{{"exit_code", optional_json(o.exit_code)},
              {"signal", optional_json(o.signal)},
              {"timed_out", o.timed_out},
              {"stdout", o.stdout_text},
              {"stderr", o.stderr_text},
              {"truncated", o.truncated},
              {"writers_may_be_alive", o.writers_may_be_alive}};
}

inline json client_report_json(const app::ClientDeadlineReport& r) {
  using K = app::ClientDeadlineReport::Kill;
  const char* kill = r.kill == K::Killed ? "killed" : r.kill == K::AlreadyExited ? "already-exited" : "kill-failed";
  json out{{"deadline", r.deadline.as_seconds()},
           {"kill", kill},
           {"ack", r.ack == app::ClientDeadlineReport::Ack::Collected ? "collected" : "ack-failed"}};
  if (!r.kill_error.empty()) out["kill_error"] = r.kill_error;
  if (!r.ack_error.empty()) out["ack_error"] = r.ack_error;
  return out;
}

inline json exec_result_json(const app::ExecResult& r) {
  json out{{"ok", true},
           {"exec_id", r.exec_id},
           {"phase", std::string(app::phase_name(r.phase))},
           {"outcome", r.outcome ? outcome_json(*r.outcome) : json(nullptr)}};
  if (r.client_report) out["client_report"] = client_report_json(*r.client_report);
  return out;
}

inline json proc_group_json(const app::ProcGroup& g) {
  return json{{"exec_id", g.exec_id}, {"pgid", optional_json(g.pgid)}, {"started_at", g.started_at},
              {"child_exited", g.child_exited}, {"reap", g.reap}, {"pids", g.pids}};
}

template <class T, class F>
json answer_json(const core::Result<T>& r, F&& on_value) {
  return r ? on_value(*r) : error_json(r.error());
}

}  // namespace tarnwick::tools
