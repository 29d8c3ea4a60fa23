/*
 * Defines the Python AgentVm class: a sandbox cell paired with the roster of agent specs and the
 * region it was made for, plus one method for each step from image to prompt. Construction either
 * creates a cell or adopts one by name or by record, and checks the roster first. Networked
 * members are structs: prepare reads arguments and raises refusals on the calling thread, then
 * returns the operation, and convert maps the result to Python. Getters and plain methods run on
 * the calling thread. Code here reads the cell's record only while holding the cell's mutex, taken
 * blocking from Python-facing code and by co_await inside operations.
 */
#include "python/agent_vm.hpp"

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
#include "edges/sigv4/bedrock_token.hpp"
#include "python/agent_functions.hpp"
#include "python/agent_values.hpp"
#include "python/args.hpp"
#include "python/blocking.hpp"
#include "python/convert.hpp"
#include "python/cost_classes.hpp"
#include "python/exceptions.hpp"
#include "python/exec_handle.hpp"
#include "python/exec_values.hpp"
#include "python/images.hpp"
#include "python/names.hpp"
#include "python/region.hpp"
#include "python/sandbox.hpp"
#include "python/sandbox_ops.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

TypeCell AgentVmClass::cell;

namespace {

template <class T>
using Op = boost::asio::awaitable<T>;
using app::SandboxHandle;
namespace agents = app::agents;
using Roster = std::vector<core::AgentSpec>;

// The AgentVmValue stored in the Python instance. The reference stays valid only while `self`
// does.
const AgentVmValue& vm_of(PyObject* self) { return value_of<AgentVmClass>(self); }

// Raises a refusal and answers whether there was none.
bool accepted(const core::Result<void>& r) {
  // A success leaves no Python error set. A refusal is raised so the caller can return nullptr or
  // nullopt at once.
  if (r) return true;
  raise_error(r.error());
  return false;
}

// ---- construction and adoption ----

// The cell paired with the roster and the region the VM was asked for.
Op<core::Result<AgentVmValue>> paired(Op<core::Result<SandboxHandle>> make, Roster roster, core::Region region) {
  // Waits for the cell-making operation and passes its error through unchanged. Only a made cell
  // is paired.
  auto cell = co_await std::move(make);
  if (!cell) co_return core::fail(std::move(cell.error()));
  co_return AgentVmValue{std::move(roster), std::move(region), std::move(*cell)};
}

// The adopting constructors check the roster first inside their task, before any file,
// credential or network access.
Op<core::Result<AgentVmValue>> adopt_agent_vm(Roster roster, edges::AdoptionRecord record) {
  // A roster refusal ends the task before adopt_into_cell is built or awaited.
  if (auto ok = agents::validate_agent_roster(roster); !ok) co_return core::fail(std::move(ok.error()));
  // The region is copied out before the record moves into adopt_into_cell, so the pairing uses the
  // record's region.
  core::Region region = record.region;
  co_return co_await paired(adopt_into_cell(std::move(record)), std::move(roster), std::move(region));
}

Op<core::Result<AgentVmValue>> agent_vm_from_name(Roster roster, std::shared_ptr<const app::NameStore> store,
                                                  core::Region region, std::string name,
                                                  std::optional<std::uint16_t> port) {
  // Like adopt_agent_vm, the roster is checked before any name lookup.
  if (auto ok = agents::validate_agent_roster(roster); !ok) co_return core::fail(std::move(ok.error()));
  // The adopt operation is built in its own statement, taking `region` by copy, so moving `region`
  // into paired on the next line is safe.
  auto adopt = adopt_named_vm(std::move(store), region, std::move(name), port);
  co_return co_await paired(std::move(adopt), std::move(roster), std::move(region));
}

// Builds the instance with the given type, so a caller can pass the type being constructed.
PyObject* vm_or_raise(PyTypeObject* type, core::Result<AgentVmValue>&& r) {
  if (!r) return raise_error(r.error());
  return make_object_of<AgentVmClass>(type, std::move(*r));
}

// Every `agents` argument is optional and defaults through agent_specs_or_default. kPortKw is
// appended as a keyword for from_name and adopt.
constexpr Param kCreateParams[] = {{"region", true}, {"agents", false}};
constexpr Param kFromNameParams[] = {{"region", true}, {"name", true}, {"registry", true}, {"agents", false}};
constexpr Param kAdoptParams[] = {{"region", true},      {"rozuzed_id", true}, {"endpoint", true},
                                  {"agent_token", true}, {"agents", false}};
constexpr Param kPortKw[] = {{"port", false}};

// `AgentVm(region, agents=None)`: the roster is checked here, with the interpreter lock
// held, before the runtime is built or any configuration read (the twin: at its first step,
// spawning nothing on a refusal).
struct Create {
  static Prepared<core::Result<AgentVmValue>> prepare(PyObject*, const Slots& s) {
    // A placeholder that extract_region replaces before any use.
    core::Region region = core::Region::unlisted("");
    Roster roster;
    // The checks run in order: region, then roster, then validate_agent_roster. A refusal stops
    // here, before create_sandbox_cell is called.
    if (!extract_region(s[0], "region", region) || !agent_specs_or_default(s[1], "agents", roster) ||
        !accepted(agents::validate_agent_roster(roster))) {
      return std::nullopt;
    }
    // create_sandbox_cell and paired each get their own copy of the region. The roster moves into
    // the pairing.
    return paired(create_sandbox_cell(region), std::move(roster), region);
  }
  // Unlike FromName and Adopt, which always make an AgentVm, this convert makes the object of the
  // type that was constructed.
  static PyObject* convert(PyTypeObject* type, core::Result<AgentVmValue>&& r) {
    return vm_or_raise(type, std::move(r));
  }
};

struct FromName {
  static Prepared<core::Result<AgentVmValue>> prepare(PyObject*, const Slots& s) {
    core::Region region = core::Region::unlisted("");
    std::string name;
    // A borrowed reference, checked to be a NameRegistry instance. Only the store it holds is
    // kept.
    PyObject* registry = nullptr;
    Roster roster;
    std::optional<std::uint16_t> port;
    if (!extract_region(s[0], "region", region) || !extract_string(s[1], "name", name) ||
        !extract_instance(s[2], "registry", class_type<NameRegistryClass>(), registry) ||
        !agent_specs_or_default(s[3], "agents", roster) || !extract_opt_port(s[4], "port", port)) {
      return std::nullopt;
    }
    // The store is shared, never the Python object: the operation outlives the call.
    std::shared_ptr<const app::NameStore> store = value_of<NameRegistryClass>(registry);
    // The roster is validated inside agent_vm_from_name, at the start of the task, and not here.
    return agent_vm_from_name(std::move(roster), std::move(store), std::move(region), std::move(name), port);
  }
  static PyObject* convert(core::Result<AgentVmValue>&& r) { return vm_or_raise(class_type<AgentVmClass>(), std::move(r)); }
};

struct Adopt {
  static Prepared<core::Result<AgentVmValue>> prepare(PyObject*, const Slots& s) {
    // Region is a placeholder. The other four fields start empty, and the extractions below fill
    // them in slot order.
    edges::AdoptionRecord record{core::Region::unlisted(""), {}, {}, {}, {}};
    Roster roster;
    if (!extract_region(s[0], "region", record.region) || !extract_string(s[1], "rozuzed_id", record.rozuzed_id) ||
        !extract_string(s[2], "endpoint", record.endpoint) ||
        !extract_string(s[3], "agent_token", record.agent_token) ||
        !agent_specs_or_default(s[4], "agents", roster) || !extract_opt_port(s[5], "port", record.port)) {
      return std::nullopt;
    }
    // The roster check happens inside adopt_agent_vm, before adopt_into_cell runs.
    return adopt_agent_vm(std::move(roster), std::move(record));
  }
  static PyObject* convert(core::Result<AgentVmValue>&& r) { return vm_or_raise(class_type<AgentVmClass>(), std::move(r)); }
};

// ---- getters without the lock ----

PyObject* agents_body(PyObject* self) {
  // Sorts a copy into profile order. The stored roster keeps its own order, which repr uses.
  std::vector<core::AgentSpec> sorted;
  for (const core::AgentSpec& spec : agents::specs_in_profile_order(vm_of(self).roster)) sorted.push_back(spec);
  return list_of(std::move(sorted), [](core::AgentSpec spec) { return agent_spec_into_py(std::move(spec)); });
}

// The region the VM was asked for or adopted with, read without taking the cell's lock.
PyObject* region_body(PyObject* self) { return region_into_py(vm_of(self).region); }

// ---- images ----

// The class of `size=None`: the 1024 MiB baseline agents are sized for, not the platform's
// 2048 MiB default.
domain::SizeClass agent_size(const std::optional<domain::SizeClass>& size) {
  return size ? *size : domain::SizeClass::from_baseline_mib(agents::kDefaultMemoryMib).value();
}

// The keywords every image method takes: the daemon, the build role and the size.
struct ImageInputs {
  std::string binary;
  std::string role;
  // Only a starting value: extract_image_inputs always sets size through extract_size.
  domain::SizeClass size = domain::SizeClass::default_class();
};

// The daemon's port, read under the cell's lock (waited for without the interpreter lock).
std::uint16_t agent_port_of(const SandboxHandle& cell) {
  // The guard is released on return, after the port has been copied out.
  core::MutexGuard guard = lock_blocking(cell->mutex());
  return cell->record().client->agent_port;
}

// The recipe assembled on the calling thread, under the cell's lock from the port's read to
// its end; the interpreter lock is released only while the cell's lock is waited for.
core::Result<app::ImageBuildRequest> recipe_here(PyObject* self, ImageInputs inputs) {
  // One lock hold covers both the port read and the recipe, so the recipe never mixes ports from
  // two moments.
  const AgentVmValue& vm = vm_of(self);
  core::MutexGuard guard = lock_blocking(vm.cell->mutex());
  // The binary path moves into the recipe, so `inputs` cannot give it again.
  return agents::agent_image_recipe(vm.cell->record().client->agent_port, vm.roster, inputs.role,
                                    std::move(inputs.binary), inputs.size);
}

// A missing or None size becomes the agent baseline class from agent_size. Any other value must be
// a SizeClass.
bool extract_size(PyObject* obj, domain::SizeClass& out) {
  std::optional<domain::SizeClass> size;
  if (!extract_opt_value<SizeClassClass>(obj, "size", size)) return false;
  out = agent_size(size);
  return true;
}

// `binary`, `build_role_arn` and `size`, in that order.
bool extract_image_inputs(const Slots& s, ImageInputs& out) {
  // The checks short-circuit in slot order: binary, then build_role_arn, then size.
  return extract_executable(s[0], "binary", out.binary) && extract_string(s[1], "build_role_arn", out.role) &&
         extract_size(s[2], out.size);
}

PyObject* dockerfile_body(PyObject* self) {
  const AgentVmValue& vm = vm_of(self);
  // The port is read under the lock, which is released before the Dockerfile text is built from
  // it.
  const std::uint16_t port = agent_port_of(vm.cell);
  // Uses the roster in its stored order and the default base image. A refusal from dockerfile
  // becomes a Python error.
  auto text = agents::dockerfile(vm.roster, core::BaseImage::default_al2023(), port);
  if (!text) return raise_error(text.error());
  return to_py(*text);
}

constexpr Param kImageKw[] = {{"binary", true}, {"build_role_arn", true}, {"size", false}};

// Computes the recipe only to answer its name. No network call is made.
PyObject* image_name_body(PyObject* self, const Slots& s) {
  ImageInputs inputs;
  if (!extract_image_inputs(s, inputs)) return nullptr;
  auto recipe = recipe_here(self, std::move(inputs));
  if (!recipe) return raise_error(recipe.error());
  return to_py(recipe->name);
}

// The recipe is checked before any packing, so a refusal builds no archive.
PyObject* build_artifact_body(PyObject* self, const Slots& s) {
  ImageInputs inputs;
  if (!extract_image_inputs(s, inputs)) return nullptr;
  auto recipe = recipe_here(self, std::move(inputs));
  if (!recipe) return raise_error(recipe.error());
  // The port is read again under the lock the packing holds.
  const AgentVmValue& vm = vm_of(self);
  // The lambda holds the cell's lock only while packing. It was released between the recipe and
  // this point.
  auto zip = [&] {
    core::MutexGuard guard = lock_blocking(vm.cell->mutex());
    return app::pack_build_artifact(vm.cell->record().client->agent_port, *recipe);
  }();
  if (!zip) return raise_error(zip.error());
  // The archive bytes are copied into a new Python bytes object. The size is cast because the C
  // API takes Py_ssize_t.
  return PyBytes_FromStringAndSize(zip->data(), static_cast<Py_ssize_t>(zip->size()));
}

// The state every spawned image operation holds: its own roster and counted cell.
struct ImageCall {
  // A copy of the handle that keeps the cell alive for the whole operation, even if the Python
  // object is freed meanwhile.
  SandboxHandle cell;
  Roster roster;
  ImageInputs inputs;
};

// Copies the handle and the roster out of `self`, so the spawned operation never reads the Python
// object once prepare returns.
ImageCall image_call(PyObject* self, ImageInputs inputs) {
  const AgentVmValue& vm = vm_of(self);
  return ImageCall{vm.cell, vm.roster, std::move(inputs)};
}

// The recipe with the cell's lock held by the caller.
core::Result<app::ImageBuildRequest> recipe_locked(ImageCall& call) {
  // The binary path moves out of `call`, so each ImageCall gives one recipe.
  return agents::agent_image_recipe(call.cell->record().client->agent_port, call.roster, call.inputs.role,
                                    std::move(call.inputs.binary), call.inputs.size);
}

Op<core::Result<std::optional<std::string>>> find_image_op(ImageCall call) {
  // The guard lives until the coroutine ends, so the recipe and the lookup both run under the
  // cell's lock.
  auto guard = co_await call.cell->mutex().lock();
  auto recipe = recipe_locked(call);
  if (!recipe) co_return core::fail(std::move(recipe.error()));
  auto found = co_await app::find_image_by_name(call.cell->record().client, std::move(recipe->name));
  if (!found) co_return core::fail(std::move(found.error()));
  // No image under that name answers None, which is not an error.
  if (!*found) co_return std::optional<std::string>();
  // A found image answers its ARN as a string.
  co_return std::optional<std::string>(std::move((*found)->imageArn));
}

struct FindImage {
  static Prepared<core::Result<std::optional<std::string>>> prepare(PyObject* self, const Slots& s) {
    ImageInputs inputs;
    if (!extract_image_inputs(s, inputs)) return std::nullopt;
    return find_image_op(image_call(self, std::move(inputs)));
  }
  static PyObject* convert(core::Result<std::optional<std::string>>&& r) {
    if (!r) return raise_error(r.error());
    return to_py(*r);
  }
};

Op<core::Result<app::Image>> build_image_op(ImageCall call, std::string code_artifact_uri) {
  // The lock is taken before the recipe is made and is still held when build_image_locked runs.
  auto guard = co_await call.cell->mutex().lock();
  auto recipe = recipe_locked(call);
  if (!recipe) co_return core::fail(std::move(recipe.error()));
  // The upload location is not part of the recipe's inputs. It is set on the finished recipe just
  // before the build.
  recipe->code_artifact_uri = std::move(code_artifact_uri);
  co_return co_await app::build_image_locked(call.cell, std::move(*recipe));
}

constexpr Param kBuildImageKw[] = {
    {"binary", true}, {"code_artifact_uri", true}, {"build_role_arn", true}, {"size", false}};

struct BuildImage {
  static Prepared<core::Result<app::Image>> prepare(PyObject* self, const Slots& s) {
    ImageInputs inputs;
    std::string uri;
    // BuildImage reads its slots itself because code_artifact_uri sits between binary and
    // build_role_arn, unlike kImageKw.
    if (!extract_executable(s[0], "binary", inputs.binary) || !extract_string(s[1], "code_artifact_uri", uri) ||
        !extract_string(s[2], "build_role_arn", inputs.role) || !extract_size(s[3], inputs.size)) {
      return std::nullopt;
    }
    return build_image_op(image_call(self, std::move(inputs)), std::move(uri));
  }
  static PyObject* convert(core::Result<app::Image>&& r) {
    if (!r) return raise_error(r.error());
    return image_into_py(std::move(*r));
  }
};

constexpr Param kEnsureImageKw[] = {{"binary", true},   {"build_role_arn", true}, {"s3_bucket", true},
                                    {"size", false},    {"s3_key_prefix", false}};

struct EnsureImage {
  static Prepared<core::Result<app::EnsuredImage>> prepare(PyObject* self, const Slots& s) {
    ImageInputs inputs;
    std::string bucket;
    std::optional<std::string> prefix;
    if (!extract_executable(s[0], "binary", inputs.binary) || !extract_string(s[1], "build_role_arn", inputs.role) ||
        !extract_string(s[2], "s3_bucket", bucket) || !extract_size(s[3], inputs.size) ||
        !extract_opt_str(s[4], "s3_key_prefix", prefix)) {
      return std::nullopt;
    }
    const AgentVmValue& vm = vm_of(self);
    // Hands over the cell itself rather than an ImageCall, together with the local build inputs.
    // The bucket, role and optional prefix move in.
    return agents::ensure_image_on_vm(vm.cell, edges::files::local_build_inputs(), vm.roster, std::move(inputs.binary),
                                      std::move(inputs.role), std::move(bucket), std::move(prefix), inputs.size);
  }
  static PyObject* convert(core::Result<app::EnsuredImage>&& r) {
    if (!r) return raise_error(r.error());
    return ensured_image_into_py(std::move(*r));
  }
};


// ---- launch and teardown ----

// The keywords in the order they are read.
constexpr Param kLaunchKw[] = {
    {"image_identifier", true},   {"execution_role_arn", false}, {"agent_token", false},
    {"client_token", false},      {"max_idle_sec", false},       {"suspended_sec", false},
    {"auto_resume", false, "False"}, {"max_duration_sec", false}, {"image_version", false},
    {"egress_network_connectors", false}, {"log_group", false}, {"log_stream", false},
    {"disable_logging", false, "False"}, {"launch_env", false},  {"shell", false, "False"},
    {"ready_timeout", false},
};

// Every refusal (types, the ready timeout, the logging combination) comes here, before the
// interpreter lock is released; the launch itself is the sandbox's, under the cell's lock.
struct Launch {
  static Prepared<core::Result<SandboxHandle>> prepare(PyObject* self, const Slots& s) {
    agents::AgentLaunchKeywords kw;
    std::string image;
    std::optional<std::vector<std::pair<std::string, std::string>>> launch_env;
    // Slot indexes must match the order of kLaunchKw. Each optional extraction writes straight
    // into its keyword field.
    if (!extract_string(s[0], "image_identifier", image) ||
        !extract_opt_str(s[1], "execution_role_arn", kw.execution_role_arn) ||
        !extract_opt_str(s[2], "agent_token", kw.agent_token) ||
        !extract_opt_str(s[3], "client_token", kw.client_token) ||
        !extract_opt_u32(s[4], "max_idle_sec", kw.max_idle_sec) ||
        !extract_opt_u32(s[5], "suspended_sec", kw.suspended_sec) ||
        !extract_bool(s[6], "auto_resume", kw.auto_resume) ||
        !extract_opt_u32(s[7], "max_duration_sec", kw.max_duration_sec) ||
        !extract_opt_str(s[8], "image_version", kw.image_version) ||
        !extract_opt_str_list(s[9], "egress_network_connectors", kw.egress_network_connectors) ||
        !extract_opt_str(s[10], "log_group", kw.log_group) || !extract_opt_str(s[11], "log_stream", kw.log_stream) ||
        !extract_bool(s[12], "disable_logging", kw.disable_logging) ||
        !extract_opt_str_map(s[13], "launch_env", launch_env) || !extract_bool(s[14], "shell", kw.shell) ||
        !extract_opt_f64(s[15], "ready_timeout", kw.ready_timeout)) {
      return std::nullopt;
    }
    // The image identifier is set only after every slot has passed.
    kw.image_identifier = std::move(image);
    // The pairs are turned into a TextMap only when launch_env was passed. Otherwise the field
    // keeps its default.
    if (launch_env) kw.launch_env = core::json::TextMap(launch_env->begin(), launch_env->end());
    const AgentVmValue& vm = vm_of(self);
    // agent_launch_options checks the keywords against the roster and makes the launch request. A
    // refusal is raised before the interpreter lock is released.
    auto request = agents::agent_launch_options(vm.roster, std::move(kw));
    if (!request) {
      raise_error(request.error());
      return std::nullopt;
    }
    // launch_locked receives the cell and the request. What it answers becomes a session in
    // convert.
    return launch_locked(vm.cell, std::move(*request));
  }
  static PyObject* convert(core::Result<SandboxHandle>&& r) {
    if (!r) return raise_error(r.error());
    // The Python session is made over the same cell that launched.
    return session_over(std::move(*r));
  }
};

struct Terminate {
  static Prepared<app::TeardownReport> prepare(PyObject* self, const Slots& s) {
    // teardown_options_from reads the teardown keywords. On nullopt it has already raised.
    auto options = teardown_options_from(s);
    if (!options) return std::nullopt;
    return app::teardown(vm_of(self).cell, std::move(*options));
  }
  // teardown answers a report even on failure, so convert never raises.
  static PyObject* convert(app::TeardownReport&& r) { return make_object<TeardownReportClass>(std::move(r)); }
};

// The blocking teardown for the `with` statement. The text on its surface entry says it returns
// False.
PyObject* exit_body(PyObject* self, const Slots&) { return exit_blocking(vm_of(self).cell); }

// Starts the awaitable teardown for `async with` on the same cell.
std::unique_ptr<TwinTask> aexit_start(PyObject* self, const Slots&) { return exit_twin(vm_of(self).cell); }

// ---- hand-off, getters and repr ----

// Runs `step` on the record under the cell's lock; the lock is free again before any Python
// object is made from what it copied out.
template <class Step>
auto under_lock(PyObject* self, Step step) {
  // The guard is destroyed on return, after `step` has returned its value. Callers make Python
  // objects only after that.
  const SandboxHandle& cell = vm_of(self).cell;
  core::MutexGuard guard = lock_blocking(cell->mutex());
  return step(cell->record());
}

PyObject* detach_body(PyObject* self) {
  // detach runs on the record under the lock. A refusal is raised, and success becomes a Detached
  // object.
  auto detached = under_lock(self, [](app::Sandbox& r) { return r.detach(); });
  if (!detached) return raise_error(detached.error());
  return make_object<DetachedClass>(std::move(*detached));
}

// The new Sandbox object holds a copy of the same handle, so both objects share one cell and one
// lock.
PyObject* sandbox_body(PyObject* self) { return make_object<SandboxClass>(vm_of(self).cell); }

PyObject* session_body(PyObject* self) {
  // Only the presence of a session is read under the lock. session_over is called after the lock
  // is released.
  const bool live = under_lock(self, [](const app::Sandbox& r) { return r.session.has_value(); });
  return live ? session_over(vm_of(self).cell) : none();
}

// The roster in its own order, the lifecycle and the VM's id; never a token.
PyObject* agent_vm_repr(PyObject* self) {
  // The names come from the roster alone, without the lock. The lifecycle and the VM id are read
  // under it.
  std::string names;
  for (const core::AgentSpec& spec : vm_of(self).roster) {
    // Every name but the first is preceded by ", ".
    names += (names.empty() ? "" : ", ") + core::quoted(core::agent_kind::name(spec.kind));
  }
  auto text = under_lock(self, [&names](const app::Sandbox& r) {
    // The VM id appears as Some(...) once a VM was launched, and as None otherwise.
    return "AgentVm(agents=[" + names + "], lifecycle=" + core::quoted(core::rorozod_utate::name(r.lifecycle)) +
           ", rozuzed_id=" + (r.launched_vm ? "Some(" + core::quoted(r.launched_vm->id) + ")" : std::string("None")) +
           ")";
  });
  return to_py(text);
}

// ---- agent access ----

// The caller's token, or a mint for the VM's region with the lifetime planned at the call.
struct AccessPlan {
  // A caller's token is used as it is. When it is absent, the operation mints one with the
  // lifetime and region below.
  std::optional<core::BearerToken> token;
  core::TimeSpan lifetime{};
  // A starting value only. prepare sets the VM's region whenever a mint is planned.
  core::Region region = core::Region(core::Region::Listed::UsEast1);
};

// The mint comes first, before the lock and the launched check, so a failing mint never
// touches the VM; a minted token is dropped when the install fails.
Op<core::Result<std::optional<core::BearerToken>>> install_access_op(SandboxHandle cell, Roster roster,
                                                                     AccessPlan plan) {
  // The mint runs before install_access_on_vm, so a mint failure returns before any install step.
  if (!plan.token) {
    auto minted = co_await edges::bedrock::mint_bedrock_token_from_chain(plan.region, plan.lifetime);
    if (!minted) co_return core::fail(std::move(minted.error()));
    plan.token = edges::bedrock::bearer_token(std::move(*minted), plan.region);
  }
  // The install takes the cell and roster by move and reads the token in place.
  auto installed = co_await agents::install_access_on_vm(std::move(cell), std::move(roster), *plan.token);
  if (!installed) co_return core::fail(std::move(installed.error()));
  // Success answers the token actually used, so a minted token reaches Python too.
  co_return std::move(plan.token);
}

constexpr Param kInstallKw[] = {{"token", false}, {"ttl_seconds", false}};

struct InstallAccess {
  static Prepared<core::Result<std::optional<core::BearerToken>>> prepare(PyObject* self, const Slots& s) {
    AccessPlan plan;
    std::optional<double> ttl;
    // A missing or None token means mint. extract_bearer_token runs only for another object.
    // ttl_seconds is always type-checked, even when a token is given.
    if ((s[0] && s[0] != Py_None && !extract_bearer_token(s[0], "token", plan.token)) ||
        !extract_opt_f64(s[1], "ttl_seconds", ttl)) {
      return std::nullopt;
    }
    const AgentVmValue& vm = vm_of(self);
    // With a caller's token, the lifetime and region stay at their defaults and are not used.
    if (!plan.token) {
      // The lifetime is read only for a mint.
      auto lifetime = agents::bedrock_ttl_option(ttl);
      if (!lifetime) {
        raise_error(lifetime.error());
        return std::nullopt;
      }
      plan.lifetime = *lifetime;
      // The mint is for the VM's own region, not for any region passed here.
      plan.region = vm.region;
    }
    return install_access_op(vm.cell, vm.roster, std::move(plan));
  }
  static PyObject* convert(core::Result<std::optional<core::BearerToken>>&& r) {
    if (!r) return raise_error(r.error());
    // On success install_access_op always returns a set token, so both dereferences hold.
    return bearer_token_into_py(std::move(**r));
  }
};

// ---- prompts ----

constexpr Param kPromptParams[] = {{"agent", true}, {"task", true}};
// These are the keywords of prompt. Its timeout may be omitted, which leaves the timeout absent.
constexpr Param kPromptKw[] = {{"timeout_sec", false},
                               {"exec_id", false},
                               {"permission_mode", false, "\"agent-default\""},
                               {"reap_group_on_exit", false, "False"}};
// The keywords of prompt_sync. The "..." default is text shown in the signature; prompt_call
// supplies the real default.
constexpr Param kPromptSyncKw[] = {{"timeout", false, "..."},
                                   {"exec_id", false},
                                   {"permission_mode", false, "\"agent-default\""},
                                   {"reap_group_on_exit", false, "False"}};

// What a prompt starts with: the roster's row of the named agent, the task unchanged and the
// options, each refusal raised here (the duration, then the mode, then the agent).
struct PromptCall {
  core::AgentSpec spec;
  std::string task;
  agents::PromptOptions options;
};

// run_to_completion selects how slot s[2] is read: "timeout" with a default for prompt_sync,
// "timeout_sec" optional for prompt.
std::optional<PromptCall> prompt_call(PyObject* self, const Slots& s, bool run_to_completion) {
  std::string agent, task, mode = "agent-default";
  std::optional<double> timeout;
  std::optional<std::string> exec_id;
  bool reap = false;
  // The agent and task are required strings, read before any option.
  if (!extract_string(s[0], "agent", agent) || !extract_string(s[1], "task", task)) return std::nullopt;
  if (run_to_completion) {
    // An omitted sync timeout becomes kDefaultPromptTimeout's count, so prompt_sync always passes
    // a timeout to prompt_options.
    double seconds = static_cast<double>(agents::kDefaultPromptTimeout.count());
    if (s[2] && !extract_f64(s[2], "timeout", seconds)) return std::nullopt;
    timeout = seconds;
  } else if (!extract_opt_f64(s[2], "timeout_sec", timeout)) {
    return std::nullopt;
  }
  // permission_mode is read only when present, so the "agent-default" value above stays otherwise.
  if (!extract_opt_str(s[3], "exec_id", exec_id) || (s[4] && !extract_string(s[4], "permission_mode", mode)) ||
      !extract_bool(s[5], "reap_group_on_exit", reap)) {
    return std::nullopt;
  }
  // The options are refused first, then the agent name, then its presence in the roster.
  auto options = agents::prompt_options(timeout, mode, reap, std::move(exec_id));
  if (!options) {
    raise_error(options.error());
    return std::nullopt;
  }
  // An agent name that parses to no kind is raised here.
  auto kind = core::agent_kind::parse(agent);
  if (!kind) {
    raise_error(kind.error());
    return std::nullopt;
  }
  // A kind the VM's roster does not carry is refused, even if the name itself is valid.
  auto spec = agents::find_agent_spec(vm_of(self).roster, *kind);
  if (!spec) {
    raise_error(spec.error());
    return std::nullopt;
  }
  // Copies the roster's row, so the operation does not depend on the Python object's roster.
  return PromptCall{spec->get(), std::move(task), std::move(*options)};
}

struct Prompt {
  static Prepared<core::Result<app::ExecHandle>> prepare(PyObject* self, const Slots& s) {
    // false: the timeout is optional and the prompt answers its handle without waiting.
    auto call = prompt_call(self, s, false);
    if (!call) return std::nullopt;
    return agents::prompt_on_vm(vm_of(self).cell, std::move(call->spec), std::move(call->task),
                                std::move(call->options));
  }
  static PyObject* convert(core::Result<app::ExecHandle>&& r) {
    if (!r) return raise_error(r.error());
    return exec_handle_into_py(std::move(*r));
  }
};

struct PromptSync {
  static Prepared<core::Result<app::ExecResult>> prepare(PyObject* self, const Slots& s) {
    // true: the timeout gets its default, and the operation waits for the whole result.
    auto call = prompt_call(self, s, true);
    if (!call) return std::nullopt;
    return agents::prompt_sync_on_vm(vm_of(self).cell, std::move(call->spec), std::move(call->task),
                                     std::move(call->options));
  }
  static PyObject* convert(core::Result<app::ExecResult>&& r) {
    if (!r) return raise_error(r.error());
    return exec_result_into_py(std::move(*r));
  }
};

// ---- the surface ----

constexpr OnCancel kAbort = OnCancel::abort;
// Lifecycle-changing members run to completion when cancelled, as their cancel texts state. The
// others abort.
constexpr OnCancel kToEnd = OnCancel::run_to_end;

// The class's members, each with its docstring and, for networked members, its cancel behaviour
// and cancel text. Twin texts name the awaitable variants.
constexpr Member kAgentVmSurface[] = {
    constructor<Create, AgentVmClass>(
        args(kCreateParams),
        "One VM with coding agents in it: the sandbox plus the specs it is built for.\n\n"
        "The sequence is the CLI's `agent-up` and `agent-prompt`, one method per step:\n"
        "`find_image` or `build_artifact` + your upload + `build_image`; `launch`;\n"
        "`install_access`; `prompt` or `prompt_sync`; `terminate`. `sandbox` and `session` reach\n"
        "the same VM for suspend, resume, `cp`-shaped transfers, and any other exec. Each step that\n"
        "calls AWS or the VM has an awaitable `_async` twin that drives the same future.")
        .with_twin_text("The awaitable twin of `AgentVm(region, agents)`."),
    networked<FromName>("from_name", args(kFromNameParams, kPortKw), kAbort,
                        "Adopts the agent VM registered as `name` in `registry`; see `Sandbox.from_name`.")
        .as_static()
        .with_twin_text("The awaitable twin of `AgentVm.from_name`."),
    networked<Adopt>("adopt", args(kAdoptParams, kPortKw), kAbort,
                     "An agent VM for a VM another process launched; see `Sandbox.adopt`.\n\n"
                     "`agents` states what the VM carries and defaults to Claude Code alone; read\n"
                     "`installed_agents(session)` first when the adopting process does not know.")
        .as_static()
        .with_twin_text("The awaitable twin of `AgentVm.adopt`."),
    getter<agents_body>("agents", "The specs this VM carries, in profile order."),
    getter<region_body>("region"),
    method<dockerfile_body>("dockerfile", {},
                            "The Dockerfile `build_image` will send: the client's redave stanza plus the agent\n"
                            "layers. Read it to see what the image will contain; nothing in it is a secret."),
    method<image_name_body>(
        "image_name", keywords(kImageKw),
        "The image name for these specs and this daemon binary: `agent-vm-<agents>-<hash12>`.\n\n"
        "Content-addressed, so an unchanged binary, spec set and size name the image a previous\n"
        "run built; `find_image` looks it up, and `ensure_image` builds or reuses it."),
    networked<FindImage>("find_image", keywords(kImageKw), kAbort,
                         "The ARN of an existing image named per `image_name`, or `None` when there is none."),
    method<build_artifact_body>(
        "build_artifact", keywords(kImageKw),
        "The artifact bytes to upload to `s3://<bucket>/<image_name>.zip` before `build_image`."),
    networked<BuildImage>("build_image", keywords(kBuildImageKw), kToEnd,
                          "Builds the image and waits for it to become usable. `code_artifact_uri` is where\n"
                          "you uploaded `build_artifact`'s bytes. Several minutes, server-side.",
                          "A lifecycle transition: cancelling the awaitable\n"
                          "leaves the build running to completion."),
    networked<EnsureImage>(
        "ensure_image", keywords(kEnsureImageKw), kToEnd,
        "Builds or reuses this VM's image, named per `image_name`: returned at once when ready,\n"
        "waited on while building, deleted and rebuilt when failed, and uploaded to\n"
        "`s3://<s3_bucket>/<s3_key_prefix>/<name>/artifact.zip` only when a build is needed.",
        "A lifecycle transition: cancelling the awaitable\n"
        "leaves the build or reuse running to completion."),
    networked<Launch>(
        "launch", keywords(kLaunchKw), kToEnd,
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
    networked<Terminate>("terminate", keywords(kTeardownKw), kToEnd,
                         "Tears down, best-effort, never raising; see `Sandbox.terminate`.")
        .with_twin_text("The awaitable twin of `terminate`; see `Sandbox.terminate_async`."),
    method<enter_self>("__enter__", {}, ""),
    method<exit_body>("__exit__", args(kExitParams),
                      "Tears down on the way out, whatever happened inside the block. Returns `False`, so\n"
                      "an exception raised inside the block propagates."),
    awaitable_only("__aenter__", {}, kAbort, &aenter_self, "`async with AgentVm(...)`: returns the VM itself."),
    awaitable_only("__aexit__", args(kExitParams), kToEnd, &aexit_start,
                   "`__exit__`'s teardown, awaited; it runs to completion even when the task awaiting it\n"
                   "is cancelled."),
    method<detach_body>("detach", {},
                        "Hands the VM off to another process; see `Sandbox.detach`. The adopter passes the\n"
                        "same agents to `AgentVm.adopt`."),
    getter<sandbox_body>("sandbox",
                         "The sandbox this VM drives, for suspend, resume, and the lifecycle getters. The\n"
                         "same lock: a call here and a call there cannot interleave."),
    getter<session_body>("session", "The session, once `launch` has run."),
    type_slot<unary_entry<agent_vm_repr>>(Py_tp_repr),
    networked<InstallAccess>(
        "install_access", keywords(kInstallKw), kAbort,
        "Mints a token (or takes yours) and installs Bedrock access for this VM's agents.\n\n"
        "Returns the token used, so `expires_at` says when to call this again. Re-runnable\n"
        "on a running VM: that call is the credential refresh."),
    networked<Prompt>("prompt", args(kPromptParams, kPromptKw), kAbort,
                      "Starts one task for `agent` and returns its handle. Does not wait.",
                      "Cancelling it before the daemon answers may leave the\n"
                      "task started; pass an `exec_id` to reach it with `session.exec(exec_id)`."),
    networked<PromptSync>("prompt_sync", args(kPromptParams, kPromptSyncKw), kAbort,
                          "Start, wait, ack: one task's whole result. `timeout` defaults to 900 seconds,\n"
                          "because agent tasks run minutes, and is also the daemon-side budget.",
                          "Cancelling it stops the wait; the task keeps\n"
                          "running in the VM until its own timeout."),
};

}  // namespace

// Built once, on the first call, as a function-local static. It records the instance size for an
// AgentVmValue and the dealloc entry for AgentVmClass.
const ClassSpec& AgentVmClass::spec() {
  static const ClassSpec s = class_spec<kAgentVmSurface>("tarnwick.AgentVm", sizeof(Instance<AgentVmValue>),
                                                         dealloc_entry<AgentVmClass>);
  return s;
}

}  // namespace tarnwick::python
