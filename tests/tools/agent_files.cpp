// Test-only: the agent layer's texts for inputs read as one JSON document on stdin, printed
// as one JSON line, so that Python tests can feed them to a real shell, tomllib and json.
//
//   {"op": "uploads", "specs": [{"agent": "codex", "model": null, "cli_version": null}],
//    "token": "...", "region": "us-west-2"}          -> {"ok": true, "uploads": [{path, mode, bytes}]}
//   {"op": "quote", "texts": ["it's", ...]}          -> {"ok": true, "quoted": [...]}
//   {"op": "task", "agent": "codex", "task": "...", "mode": "unrestricted"}
//                                                     -> {"ok": true, "argv": [...]}
//   {"op": "marker", "bytes": "..."}                  -> {"ok": true, "specs": [...]}
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "app/agents/access.hpp"
#include "app/agents/options.hpp"
#include "app/agents/roster.hpp"
#include "edges/clock/clock.hpp"

namespace {

using namespace tarnwick;
using nlohmann::json;

json error_json(const core::Error& e) {
  return {{"ok", false}, {"kind", std::string(core::name(e.kind()))}, {"message", e.message()}};
}

std::optional<std::string> opt_text(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<std::string>();
}

json run(const json& in) {
  const std::string op = in.at("op");
  if (op == "uploads") {
    std::vector<core::AgentSpec> specs;
    for (const json& row : in.at("specs")) {
      auto kind = core::agent_kind::parse(row.at("agent").get<std::string>());
      if (!kind) return error_json(kind.error());
      core::AgentSpec spec;
      spec.kind = *kind;
      spec.model = opt_text(row, "model");
      spec.cli_version = opt_text(row, "cli_version");
      specs.push_back(std::move(spec));
    }
    auto uploads = app::agents::access_uploads(specs, in.at("token").get<std::string>(),
                                               core::Region::unlisted(in.at("region").get<std::string>()));
    if (!uploads) return error_json(uploads.error());
    json out = json::array();
    for (const auto& u : *uploads) out.push_back({{"path", u.path}, {"mode", u.mode}, {"bytes", u.bytes}});
    return {{"ok", true}, {"uploads", out}};
  }
  if (op == "quote") {
    json out = json::array();
    for (const json& t : in.at("texts")) out.push_back(app::agents::shell_single_quote(t.get<std::string>()));
    return {{"ok", true}, {"quoted", out}};
  }
  if (op == "task") {
    auto kind = core::agent_kind::parse(in.at("agent").get<std::string>());
    if (!kind) return error_json(kind.error());
    auto options = app::agents::prompt_options(std::nullopt, in.at("mode").get<std::string>(), false, std::nullopt);
    if (!options) return error_json(options.error());
    core::AgentSpec spec;
    spec.kind = *kind;
    edges::RuntimeClock clock;
    auto exec = app::agents::agent_task_exec(spec, in.at("task").get<std::string>(), *options, clock);
    if (!exec) return error_json(exec.error());
    return {{"ok", true}, {"argv", exec->argv}, {"exec_id", exec->exec_id}};
  }
  if (op == "marker") {
    auto specs = app::agents::read_agent_marker(in.at("bytes").get<std::string>());
    if (!specs) return error_json(specs.error());
    json out = json::array();
    for (const auto& s : *specs) {
      out.push_back({{"agent", std::string(core::agent_kind::name(s.kind))},
                     {"model", s.model ? json(*s.model) : json(nullptr)},
                     {"cli_version", s.cli_version ? json(*s.cli_version) : json(nullptr)}});
    }
    return {{"ok", true}, {"specs", out}};
  }
  return {{"ok", false}, {"message", "unknown op"}};
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::puts(run(json::parse(input)).dump().c_str());
  return 0;
}
