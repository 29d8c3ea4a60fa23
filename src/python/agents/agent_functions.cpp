/*
 * Exposes the agent layer to Python as module functions: a dict of fixed values, two ways to mint
 * a Bedrock bearer token, and three functions that act on a live session. Each function pairs an
 * argument struct, whose `params` table maps Python arguments onto its fields, with a body or a
 * `call`. `method<>` entries answer on the calling thread, while `networked<>` entries hand their
 * `call` result on as an operation. `MintFromChain` also supplies `convert`, which turns the
 * finished result into Python. `kAgentFunctions` feeds `agent_function_defs`, and
 * `agent_specs_or_default` lets other bindings read an agent list that falls back to the defaults.
 */
#include "python/agents/agent_functions.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "app/agents/on_session.hpp"
#include "app/agents/options.hpp"
#include "app/agents/roster.hpp"
#include "app/sandbox/held_session.hpp"
#include "edges/sigv4/bedrock_token.hpp"
#include "python/agents/agent_values.hpp"
#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/sandbox/region.hpp"
#include "python/session/exec_handle.hpp"
#include "python/session/session.hpp"

namespace tarnwick::python {
namespace {

namespace agents = app::agents;

// Builds one row per agent profile, keyed by the name of the agent's kind.
PyObject* profiles_dict() {
  DictBuilder profiles;
  for (const agents::AgentProfile& p : agents::agent_profiles()) {
    DictBuilder row;
    row.add("npm_package", p.npm_package).add("default_model", p.default_model).add("verified", p.verified);
    // A std::string is built so that `c_str()` gives a terminated key for `add_new`.
    const std::string name(core::agent_kind::name(p.kind));
    profiles.add_new(name.c_str(), row.finish());
  }
  return profiles.finish();
}

// A new dict on every call, so a caller may change what it was given.
PyObject* agent_constants_body(PyObject*) {
  // Only the kind names of the default specs go out, not the specs themselves.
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

struct MintWithCredentialsArgs : edges::bedrock::ExplicitCredentials {
  // The default exists only so the struct can be built; `region` is a required parameter, so a
  // call always overwrites it.
  core::Region region = core::Region(core::Region::Listed::UsEast1);
  using Given = edges::bedrock::ExplicitCredentials;
  // Only `region` may be passed positionally; the credentials are keyword-only, and
  // `session_token` and `ttl_seconds` may be left out.
  static constexpr auto params = arguments(
      required("region", &MintWithCredentialsArgs::region), required_keyword("access_key_id", &Given::access_key_id),
      required_keyword("secret_access_key", &Given::secret_access_key), keyword("session_token", &Given::session_token),
      required_keyword("credentials_expires_at", &Given::expires_at_seconds), keyword("ttl_seconds", &Given::ttl_seconds));
};

// Presigns at once on the calling thread: no runtime, no network, no environment.
PyObject* mint_with_credentials_body(PyObject*, MintWithCredentialsArgs&& a) {
  // The struct itself is passed as its `ExplicitCredentials` base, and the clock is read here so
  // the lifetime is measured from this call.
  auto token = edges::bedrock::presign_with_explicit_credentials(a, a.region, std::chrono::system_clock::now());
  // A failed presign becomes a raised Python error, and nothing is returned to the caller.
  if (!token) return raise_error(token.error());
  return bearer_token_into_py(edges::bedrock::bearer_token(std::move(*token), std::move(a.region)));
}

// ---- mint_bedrock_token ----

struct MintArgs {
  // The empty unlisted region is only a placeholder; the required `region` argument replaces it.
  core::Region region = core::Region::unlisted("");
  std::optional<double> ttl_seconds;
  static constexpr auto params =
      arguments(required("region", &MintArgs::region), keyword("ttl_seconds", &MintArgs::ttl_seconds));
};

// Credentials resolved through the default chain of the region, then the local presign.
struct MintFromChain {
  // The region travels by name beside the token: the task's result must be default-constructible.
  using Output = Kept<core::Result<edges::bedrock::PresignedToken>, std::string>;
  static Checked<Output> call(PyObject*, MintArgs&& a) {
    // The ttl is checked before any mint is built, so a bad `ttl_seconds` fails at once without
    // touching the credential chain.
    auto lifetime = agents::bedrock_ttl_option(a.ttl_seconds);
    if (!lifetime) return core::fail(std::move(lifetime.error()));
    // The name must be copied before `a.region` is moved into the mint call below; reading it
    // afterwards would read a moved-from region.
    std::string name(a.region.name());
    return keeping(edges::bedrock::mint_bedrock_token_from_chain(std::move(a.region), *lifetime), std::move(name));
  }
  static PyObject* convert(Output&& minted) {
    // A failed mint is raised only here, when the result is converted, not when the call is made.
    if (!minted.output) return raise_error(minted.output.error());
    // Region::unlisted gives back the listed region of a listed name.
    return bearer_token_into_py(
        edges::bedrock::bearer_token(std::move(*minted.output), core::Region::unlisted(minted.kept)));
  }
};

// ---- the functions on a session ----

struct SessionArgs {
  // The empty handle is a placeholder so the struct can be built; the required `session` argument
  // replaces it.
  app::SessionHolder session{app::SandboxHandle{}};
  static constexpr auto params = arguments(required("session", &SessionArgs::session));
};

struct InstallArgs {
  app::SessionHolder session{app::SandboxHandle{}};
  std::vector<core::AgentSpec> agents;
  // An empty token with zero and an unlisted empty region, all replaced by the required `token`
  // argument.
  core::BearerToken token{"", core::Region::unlisted(""), 0};
  static constexpr auto params = arguments(required("session", &InstallArgs::session),
                                           required("agents", &InstallArgs::agents), required("token", &InstallArgs::token));
};

struct PromptArgs {
  app::SessionHolder session{app::SandboxHandle{}};
  core::AgentSpec agent;
  std::string task;
  std::optional<double> timeout_sec;
  std::optional<std::string> exec_id;
  // These defaults match the default texts given to `keyword` in `params` below, which are Python
  // spellings of the same values.
  std::string permission_mode = "agent-default";
  bool reap_group_on_exit = false;
  static constexpr auto params =
      arguments(required("session", &PromptArgs::session), required("agent", &PromptArgs::agent),
                required("task", &PromptArgs::task), keyword("timeout_sec", &PromptArgs::timeout_sec),
                keyword("exec_id", &PromptArgs::exec_id),
                keyword("permission_mode", &PromptArgs::permission_mode, "\"agent-default\""),
                keyword("reap_group_on_exit", &PromptArgs::reap_group_on_exit, "False"));
};

// The rows and the token are copied out before the operation starts.
struct InstallAccess {
  static Operation<core::Result<void>> call(PyObject*, InstallArgs&& a) {
    // The agent rows and the token are moved into the operation, so it does not depend on the
    // argument struct after `call` returns.
    return app::with_live_session(std::move(a.session), &agents::install_access_in_session, std::move(a.agents),
                                  std::move(a.token));
  }
};

struct InstalledAgents {
  static Operation<core::Result<std::vector<core::AgentSpec>>> call(PyObject*, SessionArgs&& a) {
    // Takes no arguments beyond the session; the list comes from `installed_agents_in_session`.
    return app::with_live_session(std::move(a.session), &agents::installed_agents_in_session);
  }
};

// The options are checked before the session is taken: the timeout, then the mode.
struct PromptAgent {
  static Checked<core::Result<app::ExecHandle>> call(PyObject*, PromptArgs&& a) {
    // The options are built first, so a bad timeout or mode fails before the session is taken, and
    // the session is never held for a call that cannot start.
    auto options = agents::prompt_options(a.timeout_sec, a.permission_mode, a.reap_group_on_exit, std::move(a.exec_id));
    if (!options) return core::fail(std::move(options.error()));
    // The checked options are moved in whole, together with the agent and the task.
    return app::with_live_session(std::move(a.session), &agents::prompt_in_session, std::move(a.agent),
                                  std::move(a.task), std::move(*options));
  }
};

// The agent functions in their registration order; the networked ones join this table.
constexpr Member kAgentFunctions[] = {
    method<agent_constants_body>("agent_constants",
                                 "The agent layer's fixed values: the agent user and its files, the defaults, and "
                                 "each agent's profile. A new dict on every call."),
    networked<InstallAccess, InstallArgs>(
        "install_agent_access", OnCancel::abort,
        "Gives the VM's agents their Bedrock access: the environment file, Codex's configuration when Codex is "
        "among `agents`, and the marker, then /workspace handed to uid 1000. Running it again with a fresh token "
        "refreshes the access.",
        "Cancelling it stops the install at its next step: files already uploaded stay, and the hand-off does not "
        "run."),
    networked<InstalledAgents, SessionArgs>("installed_agents", OnCancel::abort,
                               "The agents the VM was provisioned with, as its marker records them."),
    networked<MintFromChain, MintArgs>("mint_bedrock_token", OnCancel::abort,
                             "Mints a Bedrock bearer token locally from the default AWS credential chain of the "
                             "region (a presign; Bedrock is not called). ttl_seconds defaults to 43200; the token "
                             "never outlives the credentials that signed it."),
    method<mint_with_credentials_body, MintWithCredentialsArgs>(
        "mint_bedrock_token_with_credentials",
        "Mints a Bedrock bearer token at once from credentials you already hold (credentials_expires_at in Unix "
        "seconds, as STS reports it); no network call. ttl_seconds defaults to 43200 and the token never outlives "
        "the credentials."),
    networked<PromptAgent, PromptArgs>(
        "prompt_agent", OnCancel::abort,
        "Starts one headless task for `agent` as uid 1000 in /workspace, after sourcing the installed environment "
        "file, and answers its ExecHandle without waiting. Nothing checks that the agent was installed."),
};

}  // namespace

// A missing or None argument gives the default agent specs. Any other object must convert through
// `from_py`; when it fails, the parameter's name is added as a note and false is returned.
bool agent_specs_or_default(PyObject* obj, const char* name, std::vector<core::AgentSpec>& out) {
  if (!obj || obj == Py_None) {
    out = agents::default_agent_specs();
    return true;
  }
  if (from_py(obj, name, out)) return true;
  add_argument_note(name);
  return false;
}

// The method definitions for every entry of `kAgentFunctions`, in table order.
std::span<PyMethodDef> agent_function_defs() { return module_functions<kAgentFunctions>(); }

}  // namespace tarnwick::python
