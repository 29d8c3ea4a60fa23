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

// Reads a JSON number as seconds through the checked conversion and throws std::runtime_error
// carrying the check's message when it is rejected, so a bad duration aborts the tool rather than
// producing an outcome line; for example 2.5 yields a span of two and a half seconds.
inline core::TimeSpan span_of(const json& v) {
  auto span = core::seconds_to_duration_checked(v.get<double>(), "daemon_call");
  if (!span) throw std::runtime_error(span.error().message());
  return *span;
}

// A null user or group leaves the field empty; a string builds the Principal from that text, and
// any other value must convert to std::uint32_t or the json accessor throws.
inline std::optional<core::Principal> principal_of(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return core::Principal(v.get<std::string>());
  return core::Principal(v.get<std::uint32_t>());
}

// Members as the start body names them; absent ones take the defaults.
inline core::ExecOptions exec_options_of(const json& in) {
  // An absent exec_id becomes the empty string, while command is required: at() throws when it is
  // missing.
  auto o = core::ExecOptions::make(in.value("exec_id", std::string()), in.at("command").get<std::vector<std::string>>());
  if (in.contains("shell")) {
    const auto& shell = in["shell"];
    // shell may be either a string or a boolean, and each builds its own ShellChoice.
    o.shell = shell.is_string() ? core::ShellChoice(shell.get<std::string>()) : core::ShellChoice(shell.get<bool>());
  }
  // A null cwd is treated the same as an absent one, leaving the default from make.
  if (in.contains("cwd") && !in["cwd"].is_null()) o.cwd = in["cwd"].get<std::string>();
  if (in.contains("env")) o.env = in["env"].get<std::map<std::string, std::string>>();
  if (in.contains("user")) o.user = principal_of(in["user"]);
  if (in.contains("group")) o.group = principal_of(in["group"]);
  if (in.contains("timeout_sec") && !in["timeout_sec"].is_null()) {
    const auto& t = in["timeout_sec"];
    // JSON has no infinities: the texts "inf", "-inf" and "nan" stand for them.
    o.timeout = t.is_string() ? std::stod(t.get<std::string>()) : t.get<double>();
  }
  // These four flags are always overwritten, with false when the member is absent, so any other
  // default set by make never survives.
  o.stdin_open = in.value("stdin", false);
  o.reap_group_on_exit = in.value("reap_group_on_exit", false);
  o.poweroff_on_exit = in.value("poweroff_on_exit", false);
  o.inherit_image_env = in.value("inherit_image_env", false);
  return o;
}

// Works for any optional-like value that tests as bool and dereferences; an empty one becomes JSON
// null.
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
  // Any kill value other than Killed or AlreadyExited prints "kill-failed", and any ack other than
  // Collected prints "ack-failed".
  const char* kill = r.kill == K::Killed ? "killed" : r.kill == K::AlreadyExited ? "already-exited" : "kill-failed";
  json out{{"deadline", r.deadline.as_seconds()},
           {"kill", kill},
           {"ack", r.ack == app::ClientDeadlineReport::Ack::Collected ? "collected" : "ack-failed"}};
  // The error texts are added only when non-empty, so a clean report carries neither member.
  if (!r.kill_error.empty()) out["kill_error"] = r.kill_error;
  if (!r.ack_error.empty()) out["ack_error"] = r.ack_error;
  return out;
}

inline json exec_result_json(const app::ExecResult& r) {
  json out{{"ok", true},
           {"exec_id", r.exec_id},
           {"phase", std::string(app::phase_name(r.phase))},
           {"outcome", r.outcome ? outcome_json(*r.outcome) : json(nullptr)}};
  // client_report appears only when the result carries one; otherwise the member is left out
  // entirely rather than set to null.
  if (r.client_report) out["client_report"] = client_report_json(*r.client_report);
  return out;
}

inline json proc_group_json(const app::ProcGroup& g) {
  return json{{"exec_id", g.exec_id}, {"pgid", optional_json(g.pgid)}, {"started_at", g.started_at},
              {"child_exited", g.child_exited}, {"reap", g.reap}, {"pids", g.pids}};
}

// Sends a value to on_value and an error to error_json, so on_value must return json; every call
// answer in one_call passes through here.
template <class T, class F>
json answer_json(const core::Result<T>& r, F&& on_value) {
  return r ? on_value(*r) : error_json(r.error());
}

}  // namespace tarnwick::tools

#include "app/session/health.hpp"
#include "app/session/keepalive.hpp"

namespace tarnwick::tools {

inline json health_json(const app::Health& h) {
  json out{{"ok", true}, {"version", h.version}, {"bootstrapped", h.bootstrapped},
           {"identity_degraded", h.identity_degraded}, {"identity_repaired", h.identity_repaired},
           {"busy", h.busy}, {"execs", h.execs}, {"hooks_dropped", h.hooks_dropped},
           {"image_env_keys", optional_json(h.image_env_keys)}};
  // A missing disk reading prints null rather than zeroes.
  out["disk"] = h.disk ? json{{"available_bytes", h.disk->available_bytes},
                              {"reserve_bytes", h.disk->reserve_bytes},
                              {"under_pressure", h.disk->under_pressure}}
                       : json(nullptr);
  json hooks = json::array();
  for (const auto& o : h.hooks) {
    json handler = nullptr;
    // A hook that has no handler record prints handler as null; succeeded comes from the handler's
    // own method.
    if (o.handler) {
      handler = json{{"exit_code", optional_json(o.handler->exit_code)}, {"signal", optional_json(o.handler->signal)},
                     {"timed_out", o.handler->timed_out}, {"duration_ms", o.handler->duration_ms},
                     {"error", optional_json(o.handler->error)}, {"succeeded", o.handler->succeeded()}};
    }
    hooks.push_back(json{{"hook", o.hook}, {"fired_at", o.fired_at}, {"handler", handler}});
  }
  out["hooks"] = hooks;
  json steps = json::array();
  for (const auto& s : h.identity_steps) {
    steps.push_back(json{{"name", s.name}, {"outcome", s.outcome}, {"error", optional_json(s.error)}});
  }
  out["identity_steps"] = steps;
  return out;
}

inline app::KeepAwakeOptions keepalive_options_of(const json& in) {
  // for_window builds the base from idle_window, 60 seconds when absent; interval and max_duration
  // replace its values only when given.
  auto o = app::KeepAwakeOptions::for_window(span_of(in.value("idle_window", json(60.0))));
  if (in.contains("interval")) o.interval = span_of(in["interval"]);
  if (in.contains("max_duration")) o.max_duration = span_of(in["max_duration"]);
  // tolerated_errors falls back to the library constant rather than a number chosen here.
  o.tolerated_errors = in.value("tolerated_errors", app::kDefaultToleratedErrors);
  o.while_busy = in.value("while_busy", false);
  return o;
}

// A report prints its end name, poll count, last_busy and elapsed seconds; a failed result goes
// through error_json instead.
inline json keepalive_json(const core::Result<app::KeepAwakeReport>& r) {
  return answer_json(r, [](const app::KeepAwakeReport& k) {
    return json{{"ok", true}, {"end", std::string(app::keep_awake_end_name(k.end))}, {"polls", k.polls},
                {"last_busy", optional_json(k.last_busy)}, {"elapsed", k.elapsed.as_seconds()}};
  });
}

}  // namespace tarnwick::tools
