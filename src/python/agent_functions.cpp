/*
 * Defines the coding-agent layer's Python module functions and lists them in one registration
 * table: a constants getter, two Bedrock token minters and three operations on an existing
 * session. Each networked entry is a struct. Its static prepare reads the argument slots, raises
 * and returns nullopt on any refusal, or returns the awaitable to run. Its convert turns the
 * operation's result into a Python object or raises its error. The plain method entries run at
 * once on the calling thread. extract_agent_specs and agent_specs_or_default also serve the
 * AgentVm class for its `agents` arguments.
 */
#include "python/agent_functions.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "app/agents/on_session.hpp"
#include "app/agents/options.hpp"
#include "app/agents/roster.hpp"
#include "app/sandbox/held_session.hpp"
#include "edges/sigv4/bedrock_token.hpp"
#include "python/agent_values.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/exceptions.hpp"
#include "python/exec_handle.hpp"
#include "python/region.hpp"
#include "python/session.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {
namespace {

namespace agents = app::agents;

// Builds a dict keyed by each profile's agent kind name, in the order agent_profiles lists them.
// Each value is a dict of the npm package, the default model and the verified flag.
PyObject* profiles_dict() {
  DictBuilder profiles;
  for (const agents::AgentProfile& p : agents::agent_profiles()) {
    DictBuilder row;
    row.add("npm_package", p.npm_package).add("default_model", p.default_model).add("verified", p.verified);
    // The name is copied into a std::string so add_new gets a NUL-terminated C string for the key.
    const std::string name(core::agent_kind::name(p.kind));
    profiles.add_new(name.c_str(), row.finish());
  }
  return profiles.finish();
}

// A new dict on every call, so a caller may change what it was given.
PyObject* agent_constants_body(PyObject*) {
  // Collects the kind names of the default roster, in the order default_agent_specs gives them,
  // for the "default_agents" entry.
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
// The keyword slots follow the region: slots[1] to slots[5] in this order. session_token and
// ttl_seconds may be absent.
constexpr Param kExplicitKw[] = {
    {"access_key_id", true},          {"secret_access_key", true}, {"session_token", false},
    {"credentials_expires_at", true}, {"ttl_seconds", false},
};

// Presigns at once on the calling thread: no runtime, no network, no environment.
PyObject* mint_with_credentials_body(PyObject*, const Slots& slots) {
  // Only a starting value: extract_region overwrites it, or the function returns before the region
  // is used.
  core::Region region = core::Region(core::Region::Listed::UsEast1);
  edges::bedrock::ExplicitCredentials given;
  // The extractions short-circuit, so slots after a failing one are never read. nullptr passes on
  // the error the failing extractor set.
  if (!extract_region(slots[0], "region", region) || !extract_string(slots[1], "access_key_id", given.access_key_id) ||
      !extract_string(slots[2], "secret_access_key", given.secret_access_key) ||
      !extract_opt_str(slots[3], "session_token", given.session_token) ||
      !extract_f64(slots[4], "credentials_expires_at", given.expires_at_seconds) ||
      !extract_opt_f64(slots[5], "ttl_seconds", given.ttl_seconds)) {
    return nullptr;
  }
  // The current wall-clock time is the signing time. The credentials' expiry bounds the token.
  auto token = edges::bedrock::presign_with_explicit_credentials(given, region, std::chrono::system_clock::now());
  if (!token) return raise_error(token.error());
  // The signed token and the region together make the BearerToken value that Python receives.
  return bearer_token_into_py(edges::bedrock::bearer_token(std::move(*token), std::move(region)));
}

// ---- mint_bedrock_token ----

constexpr Param kTtlKw[] = {{"ttl_seconds", false}};

// Credentials resolved through the default chain of the region, then the local presign.
struct MintFromChain {
  using Output = core::Result<std::pair<edges::bedrock::PresignedToken, std::string>>;
  // The region travels by name beside the token: the task's result must be default-constructible.
  static boost::asio::awaitable<Output> mint(core::Region region, core::TimeSpan lifetime) {
    // The name is copied before the region is moved into the mint, since the region is gone after
    // the move.
    std::string name(region.name());
    auto token = co_await edges::bedrock::mint_bedrock_token_from_chain(std::move(region), lifetime);
    // A failed mint passes its error through unchanged, and convert raises it.
    if (!token) co_return core::fail(std::move(token.error()));
    co_return std::pair(std::move(*token), std::move(name));
  }
  static Prepared<Output> prepare(PyObject*, const Slots& slots) {
    // A placeholder region that extract_region overwrites before any use.
    core::Region region = core::Region::unlisted("");
    std::optional<double> ttl;
    if (!extract_region(slots[0], "region", region) || !extract_opt_f64(slots[1], "ttl_seconds", ttl)) {
      return std::nullopt;
    }
    // Turns the optional ttl_seconds into a lifetime, or refuses it. The refusal is raised here,
    // before any operation exists.
    auto lifetime = agents::bedrock_ttl_option(ttl);
    if (!lifetime) {
      raise_error(lifetime.error());
      return std::nullopt;
    }
    // The asio awaitable is lazy, so nothing is minted until the runtime runs what prepare
    // returns.
    return mint(std::move(region), *lifetime);
  }
  static PyObject* convert(Output&& minted) {
    if (!minted) return raise_error(minted.error());
    // Region::unlisted gives back the listed region of a listed name.
    return bearer_token_into_py(
        edges::bedrock::bearer_token(std::move(minted->first), core::Region::unlisted(minted->second)));
  }
};

// ---- the functions on a session ----

constexpr Param kSessionParam[] = {{"session", true}};
// The session functions take all their arguments by position or name. prompt_agent adds four
// keywords with the defaults shown in its signature.
constexpr Param kInstallParams[] = {{"session", true}, {"agents", true}, {"token", true}};
constexpr Param kPromptParams[] = {{"session", true}, {"agent", true}, {"task", true}};
constexpr Param kPromptKw[] = {
    {"timeout_sec", false},
    {"exec_id", false},
    {"permission_mode", false, "\"agent-default\""},
    {"reap_group_on_exit", false, "False"},
};

// The rows and the token are copied out before the operation starts.
struct InstallAccess {
  // Every argument is copied out of its Python object here, so the operation never touches Python
  // objects.
  static Prepared<core::Result<void>> prepare(PyObject*, const Slots& slots) {
    std::optional<app::SessionHolder> holder;
    std::vector<core::AgentSpec> specs;
    std::optional<core::BearerToken> token;
    if (!extract_session(slots[0], "session", holder) || !extract_agent_specs(slots[1], "agents", specs) ||
        !extract_bearer_token(slots[2], "token", token)) {
      return std::nullopt;
    }
    // with_live_session hands the held session to install_access_in_session together with the
    // moved specs and token.
    return app::with_live_session(std::move(*holder), &agents::install_access_in_session, std::move(specs),
                                  std::move(*token));
  }
  static PyObject* convert(core::Result<void>&& r) {
    if (!r) return raise_error(r.error());
    // A successful install answers None.
    return none();
  }
};

struct InstalledAgents {
  static Prepared<core::Result<std::vector<core::AgentSpec>>> prepare(PyObject*, const Slots& slots) {
    std::optional<app::SessionHolder> holder;
    if (!extract_session(slots[0], "session", holder)) return std::nullopt;
    // Runs installed_agents_in_session on the held session. The VM's marker records the agents
    // this reads.
    return app::with_live_session(std::move(*holder), &agents::installed_agents_in_session);
  }
  static PyObject* convert(core::Result<std::vector<core::AgentSpec>>&& r) {
    if (!r) return raise_error(r.error());
    // Each spec becomes a new Python AgentSpec object, in the order the operation returned them.
    return list_of(std::move(*r), [](core::AgentSpec spec) { return agent_spec_into_py(std::move(spec)); });
  }
};

// The options are checked before the session is taken: the timeout, then the mode.
struct PromptAgent {
  static Prepared<core::Result<app::ExecHandle>> prepare(PyObject*, const Slots& slots) {
    std::optional<app::SessionHolder> holder;
    core::AgentSpec spec;
    std::string task;
    std::optional<double> timeout_sec;
    std::optional<std::string> exec_id;
    // The default matches the one kPromptKw shows. It stays in place when permission_mode is not
    // passed, because slots[5] is read only when present.
    std::string mode = "agent-default";
    bool reap = false;
    if (!extract_session(slots[0], "session", holder) || !extract_agent_spec(slots[1], "agent", spec) ||
        !extract_string(slots[2], "task", task) || !extract_opt_f64(slots[3], "timeout_sec", timeout_sec) ||
        !extract_opt_str(slots[4], "exec_id", exec_id) ||
        (slots[5] && !extract_string(slots[5], "permission_mode", mode)) ||
        !extract_bool(slots[6], "reap_group_on_exit", reap)) {
      return std::nullopt;
    }
    // Refuses a bad timeout or mode before with_live_session takes the session. The refusal is
    // raised here, so no operation starts.
    auto options = agents::prompt_options(timeout_sec, mode, reap, std::move(exec_id));
    if (!options) {
      raise_error(options.error());
      return std::nullopt;
    }
    // The spec, task and checked options move into prompt_in_session. The handle it answers is
    // returned without waiting for the task.
    return app::with_live_session(std::move(*holder), &agents::prompt_in_session, std::move(spec), std::move(task),
                                  std::move(*options));
  }
  static PyObject* convert(core::Result<app::ExecHandle>&& r) {
    if (!r) return raise_error(r.error());
    return exec_handle_into_py(std::move(*r));
  }
};

// The agent functions in their registration order; the networked ones join this table.
constexpr Member kAgentFunctions[] = {
    method<agent_constants_body>("agent_constants", {},
                                 "The agent layer's fixed values: the agent user and its files, the defaults, and "
                                 "each agent's profile. A new dict on every call."),
    networked<InstallAccess>(
        "install_agent_access", args(kInstallParams), OnCancel::abort,
        "Gives the VM's agents their Bedrock access: the environment file, Codex's configuration when Codex is "
        "among `agents`, and the marker, then /workspace handed to uid 1000. Running it again with a fresh token "
        "refreshes the access.",
        "Cancelling it stops the install at its next step: files already uploaded stay, and the hand-off does not "
        "run."),
    networked<InstalledAgents>("installed_agents", args(kSessionParam), OnCancel::abort,
                               "The agents the VM was provisioned with, as its marker records them."),
    networked<MintFromChain>("mint_bedrock_token", args(kRegionParam, kTtlKw), OnCancel::abort,
                             "Mints a Bedrock bearer token locally from the default AWS credential chain of the "
                             "region (a presign; Bedrock is not called). ttl_seconds defaults to 43200; the token "
                             "never outlives the credentials that signed it."),
    method<mint_with_credentials_body>(
        "mint_bedrock_token_with_credentials", args(kRegionParam, kExplicitKw),
        "Mints a Bedrock bearer token at once from credentials you already hold (credentials_expires_at in Unix "
        "seconds, as STS reports it); no network call. ttl_seconds defaults to 43200 and the token never outlives "
        "the credentials."),
    networked<PromptAgent>(
        "prompt_agent", args(kPromptParams, kPromptKw), OnCancel::abort,
        "Starts one headless task for `agent` as uid 1000 in /workspace, after sourcing the installed environment "
        "file, and answers its ExecHandle without waiting. Nothing checks that the agent was installed."),
};

}  // namespace

// Fills a local vector and assigns `out` only when every item passed. A failing item leaves `out`
// unchanged, and the item's error carries the argument's name.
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

// A missing slot or None gives the default roster. Anything else must be an iterable of AgentSpec
// values.
bool agent_specs_or_default(PyObject* obj, const char* name, std::vector<core::AgentSpec>& out) {
  if (!obj || obj == Py_None) {
    out = agents::default_agent_specs();
    return true;
  }
  return extract_agent_specs(obj, name, out);
}

// The method definitions come from kAgentFunctions, in its order.
std::span<PyMethodDef> agent_function_defs() { return module_functions<kAgentFunctions>(); }

}  // namespace tarnwick::python
