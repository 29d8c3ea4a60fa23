#include "python/agent_functions.hpp"

#include <string>
#include <vector>

#include "app/agents/roster.hpp"
#include "python/convert.hpp"

namespace tarnwick::python {
namespace {

namespace agents = app::agents;

PyObject* profiles_dict() {
  DictBuilder profiles;
  for (const agents::AgentProfile& p : agents::agent_profiles()) {
    DictBuilder row;
    row.add("npm_package", p.npm_package).add("default_model", p.default_model).add("verified", p.verified);
    const std::string name(core::agent_kind::name(p.kind));
    profiles.add_new(name.c_str(), row.finish());
  }
  return profiles.finish();
}

// A new dict on every call, so a caller may change what it was given.
PyObject* agent_constants_body(PyObject*) {
  std::vector<std::string> default_agents;
  for (const core::AgentSpec& spec : agents::default_agent_specs()) {
    default_agents.emplace_back(core::agent_kind::name(spec.kind));
  }
  DictBuilder d;
  d.add("uid", agents::kAgentUid)
      .add("gid", agents::kAgentGid)
      .add("workdir", agents::kWorkdir)
      .add("env_file", agents::kEnvFile)
      .add("codex_config_file", agents::kCodexConfigFile)
      .add("marker_file", agents::kMarkerFile)
      .add("default_memory_mib", agents::kDefaultMemoryMib)
      .add("default_prompt_timeout_sec", static_cast<double>(agents::kDefaultPromptTimeout.count()))
      .add("max_token_lifetime_sec", static_cast<double>(agents::kMaxTokenLifetime.count()))
      .add("default_agents", default_agents)
      .add_new("profiles", profiles_dict());
  return d.finish();
}

PyMethodDef g_functions[] = {
    {"agent_constants", reinterpret_cast<PyCFunction>(noargs_entry<agent_constants_body>), METH_NOARGS,
     "agent_constants()\n--\n\nThe agent layer's fixed values: the agent user and its files, the defaults, and "
     "each agent's profile."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<PyMethodDef> agent_function_defs() { return std::span<PyMethodDef>(g_functions, 1); }

}  // namespace tarnwick::python
