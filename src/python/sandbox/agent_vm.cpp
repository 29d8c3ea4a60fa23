/*
 * Exposes to Python an agent VM: one sandbox handle plus the roster of agent specs it carries,
 * with constructors, image helpers, launch, access install, prompts, hand-off and teardown. Each
 * Python call is parsed into an argument struct through its `params` table, then a body or a
 * `call` function checks what it can on the calling thread and hands the work to the agents layer.
 * `call` functions return a Checked or Operation result that a `convert` or the default conversion
 * turns back into Python. Every read of the sandbox record goes through the cell's mutex, and
 * Python objects are built only after that lock is let go. kAgentVmSurface binds each entry to its
 * Python name, docstring and cancellation policy.
 */
#include "python/sandbox/agent_vm.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agents/dockerfile.hpp"
#include "app/agents/on_vm.hpp"
#include "app/agents/options.hpp"
#include "app/agents/roster.hpp"
#include "app/images/artifact.hpp"
#include "app/images/ensure.hpp"
#include "core/text.hpp"
#include "edges/files/fs_build_inputs.hpp"
#include "edges/sandbox/adopt.hpp"
#include "edges/sigv4/bedrock_token.hpp"
#include "python/agents/agent_values.hpp"
#include "python/binding/args.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/cost/cost_classes.hpp"
#include "python/names/names.hpp"
#include "python/sandbox/images.hpp"
#include "python/sandbox/region.hpp"
#include "python/sandbox/sandbox.hpp"
#include "python/sandbox/sandbox_ops.hpp"
#include "python/session/exec_handle.hpp"
#include "python/session/exec_values.hpp"

namespace tarnwick::python {

// The static type cell of AgentVmClass, defined once in this file.
TypeCell AgentVmClass::cell;

namespace {

using app::SandboxHandle;
namespace agents = app::agents;
using Roster = std::vector<core::AgentSpec>;

// Reads the AgentVmValue held by a Python instance; every body below reaches the roster, region
// and cell through it, so `self` must be an AgentVm.
const AgentVmValue& vm_of(PyObject* self) { return value_of<AgentVmClass>(self); }

// ---- arguments ----

using OptionalRoster = std::optional<Roster>;

// The roster given, or Claude Code alone when None.
Roster roster_or_default(OptionalRoster&& agents) {
  // An empty list is not None: `agents=[]` gives an empty roster that is kept as is, and only None
  // gives the default specs.
  return agents ? std::move(*agents) : agents::default_agent_specs();
}

// The constructor's arguments: a required region and an optional roster.
struct CreateArgs {
  core::Region region = core::Region::unlisted("");
  OptionalRoster agents;
  static constexpr auto params =
      arguments(required("region", &CreateArgs::region), optional("agents", &CreateArgs::agents));
};

struct FromNameArgs {
  core::Region region = core::Region::unlisted("");
  std::string name;
  std::shared_ptr<const app::NameStore> registry;
  OptionalRoster agents;
  // Passed as a std::optional, unchanged, to agent_vm_from_name.
  std::optional<std::uint16_t> port;
  static constexpr auto params =
      arguments(required("region", &FromNameArgs::region), required("name", &FromNameArgs::name),
                required("registry", &FromNameArgs::registry), optional("agents", &FromNameArgs::agents),
                keyword("port", &FromNameArgs::port));
};

// Derives from the adoption record, so the parsed fields land in the record that Adopt moves on;
// only `agents` is extra.
struct AdoptArgs : app::AdoptionRecord {
  OptionalRoster agents;
  // Builds the base with a region and four brace-initialised fields; the four required arguments
  // overwrite region, rozuzed_id, endpoint and agent_token before Adopt runs.
  AdoptArgs() : app::AdoptionRecord{core::Region::unlisted(""), {}, {}, {}, {}} {}
  static constexpr auto params =
      arguments(required("region", &AdoptArgs::region), required("rozuzed_id", &AdoptArgs::rozuzed_id),
                required("endpoint", &AdoptArgs::endpoint), required("agent_token", &AdoptArgs::agent_token),
                optional("agents", &AdoptArgs::agents), keyword("port", &AdoptArgs::port));
};

// The keywords every image method takes: the daemon, the build role and the size.
struct ImageArgs {
  // The daemon binary's bytes; image_inputs moves them out of this struct.
  BytesLike binary;
  std::string build_role_arn;
  // None here makes image_inputs pick the baseline class.
  std::optional<domain::SizeClass> size;
  static constexpr auto params = arguments(required_keyword("binary", &ImageArgs::binary),
                                           required_keyword("build_role_arn", &ImageArgs::build_role_arn),
                                           keyword("size", &ImageArgs::size));
};

// The image keywords plus `code_artifact_uri`, the place the caller uploaded build_artifact's
// bytes to.
struct BuildImageArgs {
  BytesLike binary;
  std::string code_artifact_uri;
  std::string build_role_arn;
  std::optional<domain::SizeClass> size;
  static constexpr auto params = arguments(required_keyword("binary", &BuildImageArgs::binary),
                                           required_keyword("code_artifact_uri", &BuildImageArgs::code_artifact_uri),
                                           required_keyword("build_role_arn", &BuildImageArgs::build_role_arn),
                                           keyword("size", &BuildImageArgs::size));
};

// The image keywords plus the bucket and an optional key prefix, both passed straight through to
// ensure_image_on_vm.
struct EnsureImageArgs {
  BytesLike binary;
  std::string build_role_arn;
  std::string s3_bucket;
  std::optional<domain::SizeClass> size;
  std::optional<std::string> s3_key_prefix;
  static constexpr auto params = arguments(
      required_keyword("binary", &EnsureImageArgs::binary),
      required_keyword("build_role_arn", &EnsureImageArgs::build_role_arn),
      required_keyword("s3_bucket", &EnsureImageArgs::s3_bucket), keyword("size", &EnsureImageArgs::size),
      keyword("s3_key_prefix", &EnsureImageArgs::s3_key_prefix));
};

// The launch keywords; the image identifier is required and the environment a dict.
struct LaunchArgs : agents::AgentLaunchKeywords {
  // Parsed from `image_identifier` into this separate field; Launch::call moves it into the base's
  // image_identifier before the base is handed on.
  std::string image;
  // The environment as key/value pairs; Launch::call builds a TextMap from them only when the
  // keyword was given.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  static constexpr auto params = arguments(
      required_keyword("image_identifier", &LaunchArgs::image),
      keyword("execution_role_arn", &LaunchArgs::execution_role_arn), keyword("agent_token", &LaunchArgs::agent_token),
      keyword("client_token", &LaunchArgs::client_token), keyword("max_idle_sec", &LaunchArgs::max_idle_sec),
      keyword("suspended_sec", &LaunchArgs::suspended_sec), keyword("auto_resume", &LaunchArgs::auto_resume, "False"),
      keyword("max_duration_sec", &LaunchArgs::max_duration_sec), keyword("image_version", &LaunchArgs::image_version),
      keyword("egress_network_connectors", &LaunchArgs::egress_network_connectors),
      keyword("log_group", &LaunchArgs::log_group), keyword("log_stream", &LaunchArgs::log_stream),
      keyword("disable_logging", &LaunchArgs::disable_logging, "False"), keyword("launch_env", &LaunchArgs::env),
      keyword("shell", &LaunchArgs::shell, "False"), keyword("ready_timeout", &LaunchArgs::ready_timeout));
};

struct InstallArgs {
  // When present, InstallAccess uses this token and `ttl_seconds` is never read.
  std::optional<core::BearerToken> token;
  std::optional<double> ttl_seconds;
  static constexpr auto params =
      arguments(keyword("token", &InstallArgs::token), keyword("ttl_seconds", &InstallArgs::ttl_seconds));
};

// The keywords both prompt forms end with.
struct PromptTail {
  std::optional<std::string> exec_id;
  // The same default that the params table shows to Python as text; prompt_options in prompt_call
  // decides whether a given mode is accepted.
  std::string permission_mode = "agent-default";
  bool reap_group_on_exit = false;
  static constexpr auto params =
      arguments(keyword("exec_id", &PromptTail::exec_id),
                keyword("permission_mode", &PromptTail::permission_mode, "\"agent-default\""),
                keyword("reap_group_on_exit", &PromptTail::reap_group_on_exit, "False"));
};

// The async prompt form: an omitted `timeout_sec` reaches prompt_options as an empty optional.
struct PromptArgs {
  std::string agent;
  std::string task;
  std::optional<double> timeout_sec;
  // `group` splices PromptTail's keywords onto the end of this signature, which is why both prompt
  // forms share them.
  PromptTail tail;
  static constexpr auto params = arguments(required("agent", &PromptArgs::agent), required("task", &PromptArgs::task),
                                           keyword("timeout_sec", &PromptArgs::timeout_sec), group(&PromptArgs::tail));
};

struct PromptSyncArgs {
  std::string agent;
  std::string task;
  // The count of kDefaultPromptTimeout as a double, given to prompt_options just as a caller's
  // value would be; the signature shows it only as "...".
  double timeout = static_cast<double>(agents::kDefaultPromptTimeout.count());
  PromptTail tail;
  static constexpr auto params =
      arguments(required("agent", &PromptSyncArgs::agent), required("task", &PromptSyncArgs::task),
                keyword("timeout", &PromptSyncArgs::timeout, "..."), group(&PromptSyncArgs::tail));
};

// ---- construction and adoption ----

// `AgentVm(region, agents=None)`: the roster is checked here, with the interpreter lock
// held, before the runtime is built or any configuration read (the twin: at its first step,
// spawning nothing on a refusal).
struct Create {
  // Returns Checked, so the roster refusal below is a failure before create_agent_vm is reached
  // and no runtime is built.
  static Checked<core::Result<AgentVmValue>> call(PyObject*, CreateArgs&& a) {
    Roster roster = roster_or_default(std::move(a.agents));
    // An empty list from Python reaches this check too, since roster_or_default replaces only
    // None.
    if (auto ok = agents::validate_agent_roster(roster); !ok) return core::fail(std::move(ok.error()));
    return agents::create_agent_vm(&edges::connect_with_port, std::move(roster), std::move(a.region));
  }
};

struct FromName {
  // Returns an Operation; the default roster applies when `agents` is None, and registry, region
  // and name are moved into the lookup.
  static Operation<core::Result<AgentVmValue>> call(PyObject*, FromNameArgs&& a) {
    return agents::agent_vm_from_name(&edges::connect_with_port, roster_or_default(std::move(a.agents)),
                                      std::move(a.registry), std::move(a.region), std::move(a.name), a.port);
  }
};

struct Adopt {
  static Operation<core::Result<AgentVmValue>> call(PyObject*, AdoptArgs&& a) {
    Roster roster = roster_or_default(std::move(a.agents));
    // `a.agents` was already moved out, so adopt_agent_vm receives the record fields with an
    // emptied roster member beside them.
    return agents::adopt_agent_vm(&edges::connect_with_port, std::move(roster), std::move(a));
  }
};

// ---- getters without the lock ----

PyObject* agents_body(PyObject* self) {
  // The roster sits in the value, not the locked record, so it is read with no lock; the specs
  // come in profile order and are copied so list_of can own them.
  std::vector<core::AgentSpec> sorted;
  for (const core::AgentSpec& spec : agents::specs_in_profile_order(vm_of(self).roster)) sorted.push_back(spec);
  return list_of(std::move(sorted), [](core::AgentSpec spec) { return agent_spec_into_py(std::move(spec)); });
}

// The region is also kept in the value, so no lock is taken.
PyObject* region_body(PyObject* self) { return region_into_py(vm_of(self).region); }

// ---- images ----

// The inputs of the image keywords. The class of `size=None` is the 1024 MiB baseline agents
// are sized for, not the platform's 2048 MiB default.
agents::AgentImageInputs image_inputs(BytesLike&& binary, std::string&& role,
                                      const std::optional<domain::SizeClass>& size) {
  // `value()` is taken unconditionally, so kDefaultMemoryMib must name a valid class; a given size
  // is used as is.
  auto chosen = size ? *size : domain::SizeClass::from_baseline_mib(agents::kDefaultMemoryMib).value();
  // Moves the bytes out of `binary`, so the caller's BytesLike is left emptied.
  return agents::AgentImageInputs{std::move(binary.data), std::move(role), chosen};
}

// The recipe assembled on the calling thread, under the cell's lock (the interpreter lock is
// released only while the cell's lock is waited for).
core::Result<app::ImageBuildRequest> recipe_here(PyObject* self, ImageArgs&& a) {
  const AgentVmValue& vm = vm_of(self);
  // The guard lives until recipe_on_vm returns, so the recipe is built from a record no other call
  // through this cell is changing.
  core::MutexGuard guard = lock_blocking(vm.cell->mutex(), app::held_by_parent);
  return agents::recipe_on_vm(vm.cell->record(), vm.roster,
                              image_inputs(std::move(a.binary), std::move(a.build_role_arn), a.size));
}

PyObject* dockerfile_body(PyObject* self) {
  const AgentVmValue& vm = vm_of(self);
  // The lambda scopes the guard to the port read, so the lock is free again before the Dockerfile
  // is rendered and converted.
  const std::uint16_t port = [&] {
    core::MutexGuard guard = lock_blocking(vm.cell->mutex(), app::held_by_parent);
    return vm.cell->record().client->agent_port;
  }();
  // The default AL2023 base image and the record's port; a rendering error becomes a Python
  // exception instead of text.
  auto text = agents::dockerfile(vm.roster, core::BaseImage::default_al2023(), port);
  if (!text) return raise_error(text.error());
  return to_py(*text);
}

PyObject* image_name_body(PyObject* self, ImageArgs&& a) {
  // Only the recipe's name is used; nothing is sent over the network.
  auto recipe = recipe_here(self, std::move(a));
  if (!recipe) return raise_error(recipe.error());
  return to_py(recipe->name);
}

PyObject* build_artifact_body(PyObject* self, ImageArgs&& a) {
  auto recipe = recipe_here(self, std::move(a));
  if (!recipe) return raise_error(recipe.error());
  // The port is read again under the lock the packing holds.
  const AgentVmValue& vm = vm_of(self);
  // The recipe came from one hold of the lock and this is a second; packing runs while the guard
  // is held, and the bytes are copied into Python only after it is dropped.
  auto zip = [&] {
    core::MutexGuard guard = lock_blocking(vm.cell->mutex(), app::held_by_parent);
    return app::pack_build_artifact(vm.cell->record().client->agent_port, *recipe);
  }();
  if (!zip) return raise_error(zip.error());
  // The artifact's size is cast to Py_ssize_t for the Python bytes object.
  return PyBytes_FromStringAndSize(zip->data(), static_cast<Py_ssize_t>(zip->size()));
}

struct FindImage {
  // Passes the shared cell rather than a locked record; the result is the ARN, or an empty
  // optional that reaches Python as None.
  static Operation<core::Result<std::optional<std::string>>> call(PyObject* self, ImageArgs&& a) {
    const AgentVmValue& vm = vm_of(self);
    return agents::find_image_on_vm(vm.cell, vm.roster,
                                    image_inputs(std::move(a.binary), std::move(a.build_role_arn), a.size));
  }
};

struct BuildImage {
  static Operation<core::Result<app::Image>> call(PyObject* self, BuildImageArgs&& a) {
    const AgentVmValue& vm = vm_of(self);
    return agents::build_image_on_vm(vm.cell, vm.roster,
                                     image_inputs(std::move(a.binary), std::move(a.build_role_arn), a.size),
                                     std::move(a.code_artifact_uri));
  }
};

struct EnsureImage {
  static Operation<core::Result<app::EnsuredImage>> call(PyObject* self, EnsureImageArgs&& a) {
    const AgentVmValue& vm = vm_of(self);
    // The inputs are built once and then passed field by field, along with the local build inputs
    // from the filesystem edge.
    auto inputs = image_inputs(std::move(a.binary), std::move(a.build_role_arn), a.size);
    return agents::ensure_image_on_vm(vm.cell, edges::files::local_build_inputs(), vm.roster, std::move(inputs.binary),
                                      std::move(inputs.build_role_arn), std::move(a.s3_bucket),
                                      std::move(a.s3_key_prefix), inputs.size);
  }
};

// ---- launch and teardown ----

// Every refusal (types, the ready timeout, the logging combination) comes here, before the
// interpreter lock is released; the launch itself is the sandbox's, under the cell's lock.
struct Launch {
  static Checked<core::Result<SandboxHandle>> call(PyObject* self, LaunchArgs&& a) {
    // Must come before the cast below, since only the base part is handed on and `image` would
    // otherwise be left behind.
    a.image_identifier = std::move(a.image);
    // Left untouched when the keyword was omitted, so launch_env keeps the base's default.
    if (a.env) a.launch_env = core::json::TextMap(a.env->begin(), a.env->end());
    const AgentVmValue& vm = vm_of(self);
    // The cast moves only the AgentLaunchKeywords part; agent_launch_options checks it against the
    // roster and builds the request.
    auto request = agents::agent_launch_options(vm.roster, std::move(static_cast<agents::AgentLaunchKeywords&>(a)));
    // A refusal returns here, before launch_locked, so no VM is started.
    if (!request) return core::fail(std::move(request.error()));
    return app::launch_locked(vm.cell, std::move(*request));
  }
  // A successful launch is handed back as a session over the sandbox handle; a failure raises.
  static PyObject* convert(core::Result<SandboxHandle>&& r) {
    if (!r) return raise_error(r.error());
    return session_over(std::move(*r));
  }
};

struct Terminate {
  static Checked<app::TeardownReport> call(PyObject* self, TeardownArgs&& a) {
    // teardown_options may refuse the keywords; that refusal is returned before teardown touches
    // the cell.
    auto options = teardown_options(a);
    if (!options) return core::fail(std::move(options.error()));
    return app::teardown(vm_of(self).cell, std::move(*options));
  }
};

// The context manager's exit tears down through the shared cell, blocking the calling thread until
// done.
PyObject* exit_body(PyObject* self, ContextExitArgs&&) { return exit_blocking(vm_of(self).cell); }

// The async exit starts a twin task on the same cell; the surface marks it run_to_end.
std::unique_ptr<TwinTask> aexit_start(PyObject* self, ContextExitArgs&&) { return exit_twin(vm_of(self).cell); }

// ---- hand-off, getters and repr ----

// Runs `step` on the record under the cell's lock; the lock is free again before any Python
// object is made from what it copied out.
template <class Step>
auto under_lock(PyObject* self, Step step) {
  // Holds the guard only while `step` runs; `auto` drops references, so a step returning one still
  // hands back a copy made under the lock.
  const SandboxHandle& cell = vm_of(self).cell;
  core::MutexGuard guard = lock_blocking(cell->mutex(), app::held_by_parent);
  return step(cell->record());
}

PyObject* detach_body(PyObject* self) {
  // The record is detached under the lock, and the DetachedClass object is made only after the
  // guard is gone.
  auto detached = under_lock(self, [](app::Sandbox& r) { return r.detach(); });
  if (!detached) return raise_error(detached.error());
  return make_object<DetachedClass>(std::move(*detached));
}

// Shares this VM's cell, so calls through the Sandbox object and through this one wait on one
// mutex.
PyObject* sandbox_body(PyObject* self) { return make_object<SandboxClass>(vm_of(self).cell); }

PyObject* session_body(PyObject* self) {
  // Only the presence of a session is read under the lock; the session object is built after it is
  // dropped, and before launch this gives None.
  const bool live = under_lock(self, [](const app::Sandbox& r) { return r.session.has_value(); });
  return live ? session_over(vm_of(self).cell) : none();
}

// The roster in its own order, the lifecycle and the VM's id; never a token.
PyObject* agent_vm_repr(PyObject* self) {
  // Joins the quoted kind names with ", ": for kinds named a then b, this builds "a" then "a",
  // "b", each name in quotes.
  std::string names;
  for (const core::AgentSpec& spec : vm_of(self).roster) {
    names += (names.empty() ? "" : ", ") + core::quoted(core::agent_kind::name(spec.kind));
  }
  // When held_by_parent_repr yields text, it takes the place of the lifecycle part and the lock is
  // not taken.
  if (auto held = held_by_parent_repr(vm_of(self).cell)) return to_py("AgentVm(agents=[" + names + "], " + *held + ")");
  auto text = under_lock(self, [&names](const app::Sandbox& r) {
    // The VM id shows as Some("id") once a VM is launched and None before; no token field is read.
    return "AgentVm(agents=[" + names + "], lifecycle=" + core::quoted(core::rorozod_utate::name(r.lifecycle)) +
           ", rozuzed_id=" + (r.launched_vm ? "Some(" + core::quoted(r.launched_vm->id) + ")" : std::string("None")) +
           ")";
  });
  return to_py(text);
}

// ---- agent access ----

struct InstallAccess {
  static Checked<core::Result<std::optional<core::BearerToken>>> call(PyObject* self, InstallArgs&& a) {
    // The plan carries either the caller's token or, with none given, a lifetime and region for a
    // mint.
    agents::AccessPlan plan;
    plan.token = std::move(a.token);
    const AgentVmValue& vm = vm_of(self);
    if (!plan.token) {
      // The lifetime is read only for a mint.
      auto lifetime = agents::bedrock_ttl_option(a.ttl_seconds);
      if (!lifetime) return core::fail(std::move(lifetime.error()));
      plan.lifetime = *lifetime;
      plan.region = vm.region;
    }
    // The mint function is passed in, so install_access calls it only for a plan with no token.
    return agents::install_access(vm.cell, vm.roster, std::move(plan), &edges::bedrock::mint_bearer_token_from_chain);
  }
  static PyObject* convert(core::Result<std::optional<core::BearerToken>>&& r) {
    if (!r) return raise_error(r.error());
    return bearer_token_into_py(std::move(**r));
  }
};

// ---- prompts ----

// What a prompt starts with: the roster's row of the named agent, the task unchanged and the
// options, each refusal answered here (the duration, then the mode, then the agent).
struct PromptCall {
  core::AgentSpec spec;
  std::string task;
  agents::PromptOptions options;
};

core::Result<PromptCall> prompt_call(PyObject* self, std::string&& agent, std::string&& task,
                                     std::optional<double> timeout, PromptTail&& tail) {
  // Options come first: with both a bad permission_mode and an unknown agent name, the caller sees
  // only the options error.
  auto options =
      agents::prompt_options(timeout, tail.permission_mode, tail.reap_group_on_exit, std::move(tail.exec_id));
  if (!options) return core::fail(std::move(options.error()));
  // The agent name must parse as a known kind before the roster is searched for it.
  auto kind = core::agent_kind::parse(agent);
  if (!kind) return core::fail(std::move(kind.error()));
  // A kind this VM's roster does not carry is refused here, even when the name is a valid kind.
  auto spec = agents::find_agent_spec(vm_of(self).roster, *kind);
  if (!spec) return core::fail(std::move(spec.error()));
  // `get()` unwraps what find_agent_spec returns, and the spec is copied so PromptCall does not
  // refer into the roster.
  return PromptCall{spec->get(), std::move(task), std::move(*options)};
}

struct Prompt {
  static Checked<core::Result<app::ExecHandle>> call(PyObject* self, PromptArgs&& a) {
    // The optional `timeout_sec` is passed as is; prompt_on_vm returns a handle without waiting
    // for the task.
    auto call = prompt_call(self, std::move(a.agent), std::move(a.task), a.timeout_sec, std::move(a.tail));
    if (!call) return core::fail(std::move(call.error()));
    return agents::prompt_on_vm(vm_of(self).cell, std::move(call->spec), std::move(call->task),
                                std::move(call->options));
  }
};

struct PromptSync {
  static Checked<core::Result<app::ExecResult>> call(PyObject* self, PromptSyncArgs&& a) {
    // The double `timeout` is always present here, so prompt_options always receives a value in
    // the sync form.
    auto call = prompt_call(self, std::move(a.agent), std::move(a.task), a.timeout, std::move(a.tail));
    if (!call) return core::fail(std::move(call.error()));
    return agents::prompt_sync_on_vm(vm_of(self).cell, std::move(call->spec), std::move(call->task),
                                     std::move(call->options));
  }
};

// ---- the surface ----

constexpr OnCancel kAbort = OnCancel::abort;
// kToEnd is used by build_image, ensure_image, launch, terminate and __aexit__, so cancelling
// their awaitable leaves the work running; every other networked entry uses kAbort.
constexpr OnCancel kToEnd = OnCancel::run_to_end;

// Each entry binds a body or `call` struct with its argument struct, Python name and docstring;
// networked entries also take a cancellation policy and may add text for the awaitable twin.
constexpr Member kAgentVmSurface[] = {
    constructor<Create, AgentVmClass, CreateArgs>(
        "One VM with coding agents in it: the sandbox plus the specs it is built for.\n\n"
        "The sequence is the CLI's `agent-up` and `agent-prompt`, one method per step:\n"
        "`find_image` or `build_artifact` + your upload + `build_image`; `launch`;\n"
        "`install_access`; `prompt` or `prompt_sync`; `terminate`. `sandbox` and `session` reach\n"
        "the same VM for suspend, resume, `cp`-shaped transfers, and any other exec. Each step that\n"
        "calls AWS or the VM has an awaitable `_async` twin that drives the same future.")
        .with_twin_text("The awaitable twin of `AgentVm(region, agents)`."),
    networked<FromName, FromNameArgs>("from_name", kAbort,
                        "Adopts the agent VM registered as `name` in `registry`; see `Sandbox.from_name`.")
        .as_static()
        .with_twin_text("The awaitable twin of `AgentVm.from_name`."),
    networked<Adopt, AdoptArgs>("adopt", kAbort,
                     "An agent VM for a VM another process launched; see `Sandbox.adopt`.\n\n"
                     "`agents` states what the VM carries and defaults to Claude Code alone; read\n"
                     "`installed_agents(session)` first when the adopting process does not know.")
        .as_static()
        .with_twin_text("The awaitable twin of `AgentVm.adopt`."),
    getter<agents_body>("agents", "The specs this VM carries, in profile order."),
    getter<region_body>("region"),
    method<dockerfile_body>("dockerfile",
                            "The Dockerfile `build_image` will send: the client's redave stanza plus the agent\n"
                            "layers. Read it to see what the image will contain; nothing in it is a secret."),
    method<image_name_body, ImageArgs>(
        "image_name",
        "The image name for these specs and this daemon binary: `agent-vm-<agents>-<hash12>`.\n\n"
        "Content-addressed, so an unchanged binary, spec set and size name the image a previous\n"
        "run built; `find_image` looks it up, and `ensure_image` builds or reuses it."),
    networked<FindImage, ImageArgs>("find_image", kAbort,
                         "The ARN of an existing image named per `image_name`, or `None` when there is none."),
    method<build_artifact_body, ImageArgs>(
        "build_artifact",
        "The artifact bytes to upload to `s3://<bucket>/<image_name>.zip` before `build_image`."),
    networked<BuildImage, BuildImageArgs>("build_image", kToEnd,
                          "Builds the image and waits for it to become usable. `code_artifact_uri` is where\n"
                          "you uploaded `build_artifact`'s bytes. Several minutes, server-side.",
                          "A lifecycle transition: cancelling the awaitable\n"
                          "leaves the build running to completion."),
    networked<EnsureImage, EnsureImageArgs>(
        "ensure_image", kToEnd,
        "Builds or reuses this VM's image, named per `image_name`: returned at once when ready,\n"
        "waited on while building, deleted and rebuilt when failed, and uploaded to\n"
        "`s3://<s3_bucket>/<s3_key_prefix>/<name>/artifact.zip` only when a build is needed.",
        "A lifecycle transition: cancelling the awaitable\n"
        "leaves the build or reuse running to completion."),
    networked<Launch, LaunchArgs>(
        "launch", kToEnd,
        "Launches with egress and waits for the daemon to answer.\n\n"
        "Egress is not optional: neither agent reaches Bedrock without it. The managed internet\n"
        "connector is the default; `egress_network_connectors` replaces it with customer-managed\n"
        "VPC connectors, whose VPC must route to Bedrock. The idle knobs default to the core's\n"
        "figures (ten-minute idle and suspended windows, a one-hour ceiling); a multi-hour session\n"
        "raises `max_duration_sec` and polls `health` from outside to stay awake.\n\n"
        "`image_identifier` is an image ARN or a bare image name, resolved with one\n"
        "`ListRozuzedImages` read; a name no image carries is a `PreconditionError`. `launch_env`,\n"
        "`shell` and `ready_timeout` mean what they mean on `Sandbox.run`: `ready_timeout` bounds\n"
        "the wait for RUNNING, and the wait for the daemon after it is the `session_constants`\n"
        "value \"defaultReadyTimeoutSeconds\".",
        ", with its keywords. A lifecycle transition: cancelling the awaitable leaves the launch\n"
        "running to completion, so the VM it starts is still this object's to terminate."),
    networked<Terminate, TeardownArgs>("terminate", kToEnd,
                         "Tears down, best-effort, never raising; see `Sandbox.terminate`.")
        .with_twin_text("The awaitable twin of `terminate`; see `Sandbox.terminate_async`."),
    method<enter_self>("__enter__", ""),
    method<exit_body, ContextExitArgs>("__exit__",
                      "Tears down on the way out, whatever happened inside the block. Returns `False`, so\n"
                      "an exception raised inside the block propagates."),
    awaitable_only<aenter_self>("__aenter__", kAbort, "`async with AgentVm(...)`: returns the VM itself."),
    awaitable_only<aexit_start>("__aexit__", kToEnd,
                   "`__exit__`'s teardown, awaited; it runs to completion even when the task awaiting it\n"
                   "is cancelled."),
    method<detach_body>("detach",
                        "Hands the VM off to another process; see `Sandbox.detach`. The adopter passes the\n"
                        "same agents to `AgentVm.adopt`."),
    getter<sandbox_body>("sandbox",
                         "The sandbox this VM drives, for suspend, resume, and the lifecycle getters. The\n"
                         "same lock: a call here and a call there cannot interleave."),
    getter<session_body>("session", "The session, once `launch` has run."),
    type_slot<unary_entry<agent_vm_repr>>(Py_tp_repr),
    networked<InstallAccess, InstallArgs>(
        "install_access", kAbort,
        "Mints a token (or takes yours) and installs Bedrock access for this VM's agents.\n\n"
        "Returns the token used, so `expires_at` says when to call this again. Re-runnable\n"
        "on a running VM: that call is the credential refresh."),
    networked<Prompt, PromptArgs>("prompt", kAbort,
                      "Starts one task for `agent` and returns its handle. Does not wait.",
                      "Cancelling it before the daemon answers may leave the\n"
                      "task started; pass an `exec_id` to reach it with `session.exec(exec_id)`."),
    networked<PromptSync, PromptSyncArgs>("prompt_sync", kAbort,
                          "Start, wait, ack: one task's whole result. `timeout` defaults to 900 seconds,\n"
                          "because agent tasks run minutes, and is also the daemon-side budget.",
                          "Cancelling it stops the wait; the task keeps\n"
                          "running in the VM until its own timeout."),
};

}  // namespace

// Wraps a moved-in value in a new AgentVm object; the Adl tag lets conversion code find this
// overload by argument lookup.
PyObject* into_py(AgentVmValue&& vm, Adl) { return make_object<AgentVmClass>(std::move(vm)); }

// Built once on first call as a function-local static from the surface table, with the instance
// size and dealloc entry for AgentVmValue.
const ClassSpec& AgentVmClass::spec() {
  static const ClassSpec s = class_spec<kAgentVmSurface>("tarnwick.AgentVm", sizeof(Instance<AgentVmValue>),
                                                         dealloc_entry<AgentVmClass>);
  return s;
}

}  // namespace tarnwick::python
