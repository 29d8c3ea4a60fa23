#include "python/agent_functions.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "app/agents/roster.hpp"
#include "edges/sigv4/bedrock_token.hpp"
#include "python/agent_values.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/exceptions.hpp"
#include "python/region.hpp"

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

// ---- mint_bedrock_token_with_credentials ----

constexpr Param kRegionParam[] = {{"region", true}};
constexpr Param kExplicitKw[] = {
    {"access_key_id", true},          {"secret_access_key", true}, {"session_token", false},
    {"credentials_expires_at", true}, {"ttl_seconds", false},
};
constexpr ArgSpec kMintWithCredentials = {"mint_bedrock_token_with_credentials", nullptr, kRegionParam, kExplicitKw};

// 100-nanosecond ticks since the Unix epoch, the token's own clock.
std::int64_t ticks_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
             t.time_since_epoch())
      .count();
}

// Presigns at once on the calling thread: no runtime, no network, no environment.
PyObject* mint_with_credentials_body(PyObject*, const Slots& slots) {
  core::Region region = core::Region(core::Region::Listed::UsEast1);
  edges::bedrock::ExplicitCredentials given;
  if (!extract_region(slots[0], "region", region) || !extract_string(slots[1], "access_key_id", given.access_key_id) ||
      !extract_string(slots[2], "secret_access_key", given.secret_access_key) ||
      !extract_opt_str(slots[3], "session_token", given.session_token) ||
      !extract_f64(slots[4], "credentials_expires_at", given.expires_at_seconds) ||
      !extract_opt_f64(slots[5], "ttl_seconds", given.ttl_seconds)) {
    return nullptr;
  }
  auto token = edges::bedrock::presign_with_explicit_credentials(given, region, std::chrono::system_clock::now());
  if (!token) return raise_error(token.error());
  return bearer_token_into_py(core::BearerToken(std::move(token->text), std::move(region), ticks_of(token->expires_at)));
}

PyMethodDef g_functions[] = {
    {"agent_constants", reinterpret_cast<PyCFunction>(noargs_entry<agent_constants_body>), METH_NOARGS,
     "agent_constants()\n--\n\nThe agent layer's fixed values: the agent user and its files, the defaults, and "
     "each agent's profile."},
    {"mint_bedrock_token_with_credentials", as_pycfunction(fastcall_entry<kMintWithCredentials, mint_with_credentials_body>),
     METH_FASTCALL | METH_KEYWORDS,
     "mint_bedrock_token_with_credentials(region, *, access_key_id, secret_access_key, session_token=None, "
     "credentials_expires_at, ttl_seconds=None)\n--\n\nMints a Bedrock bearer token at once from credentials you "
     "already hold (credentials_expires_at in Unix seconds, as STS reports it); no network call. ttl_seconds "
     "defaults to 43200 and the token never outlives the credentials."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool extract_agent_specs(PyObject* obj, const char* name, std::vector<core::AgentSpec>& out) {
  std::vector<core::AgentSpec> specs;
  const bool ok = extract_each(obj, name, [&](PyObject* item) {
    core::AgentSpec spec;
    if (!extract_agent_spec(item, name, spec)) return false;
    specs.push_back(std::move(spec));
    return true;
  });
  if (ok) out = std::move(specs);
  return ok;
}

bool agent_specs_or_default(PyObject* obj, const char* name, std::vector<core::AgentSpec>& out) {
  if (!obj || obj == Py_None) {
    out = agents::default_agent_specs();
    return true;
  }
  return extract_agent_specs(obj, name, out);
}

std::span<PyMethodDef> agent_function_defs() { return std::span<PyMethodDef>(g_functions, 2); }

}  // namespace tarnwick::python
