/*
 * Exposes the sandbox lifecycle to Python as three classes: a Sandbox wrapping a counted handle to
 * a locked record, and the Detached and TeardownReport value types. Each networked member is a
 * struct whose prepare converts the call's slots in its parameter table's order and hands back a
 * coroutine, or nothing once a Python exception is set; its convert turns the coroutine's result
 * into a Python object or raises. The coroutines defined here hold the cell's mutex for their
 * whole run, and every property read copies from the record under that same lock before any Python
 * object is built. The surface tables at the end bind each member to its name, parameters, cancel
 * policy and docstring, and each class's spec is built from its table once.
 */
#include "python/sandbox.hpp"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/images/ensure.hpp"
#include "app/names/adopt.hpp"
#include "app/sandbox/launch.hpp"
#include "core/async/stop.hpp"
#include "core/checks.hpp"
#include "core/text.hpp"
#include "core/time_span.hpp"
#include "edges/control/blocking.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/files/build_inputs.hpp"
#include "edges/files/fs_build_inputs.hpp"
#include "edges/sandbox/adopt.hpp"
#include "python/args.hpp"
#include "python/blocking.hpp"
#include "python/durations.hpp"
#include "python/convert.hpp"
#include "python/cost_classes.hpp"
#include "python/control_records.hpp"
#include "python/exceptions.hpp"
#include "python/hook_timeouts.hpp"
#include "python/images.hpp"
#include "python/names.hpp"
#include "python/region.hpp"
#include "python/sandbox_ops.hpp"
#include "python/session.hpp"
#include "python/surface.hpp"
#include "python/tunnel_identity.hpp"

namespace tarnwick::python {

// One static type cell per exposed class; the three specs at the end describe what each class
// looks like.
TypeCell SandboxClass::cell;
TypeCell DetachedClass::cell;
TypeCell TeardownReportClass::cell;

namespace {

// Every networked operation is a Boost.Asio coroutine answering its own result type.
template <class T>
using Op = boost::asio::awaitable<T>;
using app::SandboxHandle;

// Every operation takes its own counted reference to the cell.
SandboxHandle cell_of(PyObject* self) { return value_of<SandboxClass>(self); }

// Runs `step` on the record under the cell's lock (waiting for it without the interpreter
// lock only when someone holds it) and answers what it copied out; the lock is free again
// before any Python object is made from the copy.
template <class Step>
auto under_lock(PyObject* self, Step step) {
  // A reference into the Python object's value is enough here: the object outlives this
  // synchronous call, and the guard is dropped when the function returns.
  const SandboxHandle& cell = value_of<SandboxClass>(self);
  core::MutexGuard guard = lock_blocking(cell->mutex());
  // `step` gets the record by reference and must copy out whatever it returns; the returned value
  // is built before the guard is destroyed.
  return step(cell->record());
}

// Copies the state's name so the caller can use it after the record's lock is released.
std::string state_name(app::RorozodUtate s) { return std::string(core::rorozod_utate::name(s)); }


// Run, WaitUntilRunning and Resume all end here: on success the Python caller gets a Session over
// the cell, not the Sandbox itself.
PyObject* cell_or_raise(core::Result<SandboxHandle>&& r) {
  if (!r) return raise_error(r.error());
  return session_over(std::move(*r));
}

// ---- the locked operations ----


Op<core::Result<SandboxHandle>> wait_until_running_locked(SandboxHandle cell, core::TimeSpan timeout) {
  // The lock is held across the whole poll, so a property read or another lifecycle call waits
  // until the wait ends or fails.
  auto guard = co_await cell->mutex().lock();
  // A failed wait is passed on unchanged; the lock is released when the coroutine returns.
  auto running = co_await app::wait_until_running(cell, timeout);
  if (!running) co_return core::fail(std::move(running.error()));
  co_return cell;
}

Op<core::Result<app::Image>> build_image_op(SandboxHandle cell, app::ImageBuildRequest request) {
  // The lock is taken before the build and held until it ends, so the twin's spawned task also
  // serializes with every other lifecycle call on this cell.
  auto guard = co_await cell->mutex().lock();
  co_return co_await app::build_image_locked(cell, std::move(request));
}

// ---- parameters ----

constexpr Param kRegionParam[] = {{"region", true}};
// The order of each table fixes the slot index its prepare reads: Run reads s[0] as
// image_identifier and s[20] as disable_logging in exactly this order.
constexpr Param kRunKw[] = {
    {"image_identifier", false},   {"image_version", false},      {"execution_role_arn", false},
    {"agent_token", false},        {"client_token", false},       {"launch_env", false},
    {"identity", false, "False"},  {"egress", false, "False"},    {"egress_network_connectors", false},
    {"deny_egress", false, "False"}, {"shell", false, "False"},   {"max_idle_sec", false},
    {"suspended_sec", false},      {"auto_resume", false, "False"}, {"max_duration_sec", false},
    {"ready_timeout", false},      {"token_scope", false},        {"wait", false, "True"},
    {"log_group", false},          {"log_stream", false},         {"disable_logging", false, "False"},
};
// The single keyword of wait_until_running, read as s[0].
constexpr Param kTimeoutKw[] = {{"timeout", false}};
// Followed by kPortKw in the adopt surface entry, which makes port slot 4.
constexpr Param kAdoptParams[] = {{"region", true}, {"rozuzed_id", true}, {"endpoint", true}, {"agent_token", true}};
constexpr Param kPortKw[] = {{"port", false}};
// Followed by kPortKw in the from_name surface entry, which makes port slot 3.
constexpr Param kFromNameParams[] = {{"region", true}, {"name", true}, {"registry", true}};
// Shared by build_image and preflight, so both convert their keywords the same way through
// build_request_keywords.
constexpr Param kBuildImageKw[] = {
    {"name", true},           {"binary", true},          {"code_artifact_uri", true},
    {"build_role_arn", true}, {"size", false},           {"base_image", false},
    {"base_image_version", false}, {"dockerfile", false}, {"project_dir", false},
    {"repair_guest_identity", false, "False"}, {"inherit_workdir", false, "False"},
    {"run_hook_timeout", false}, {"build_hook_timeout", false}, {"tags", false},
    {"log_group", false},     {"log_stream", false},     {"token_scope", false},
};
// A subset of the build keywords: no size, hooks, tags, logging or token scope, since packing the
// artifact makes no call.
constexpr Param kBuildArtifactKw[] = {
    {"name", true},         {"binary", true},      {"code_artifact_uri", true},   {"build_role_arn", true},
    {"base_image", false},  {"dockerfile", false}, {"project_dir", false},        {"inherit_workdir", false, "False"},
};
// The only argument of managed_base_versions.
constexpr Param kBaseArnParam[] = {{"base_image_arn", true}};
// Read by EnsureImage in order, s[0] through s[14].
constexpr Param kEnsureImageKw[] = {
    {"name_prefix", true},    {"binary", true},          {"dockerfile", true},
    {"s3_bucket", true},      {"build_role_arn", true},  {"context_dir", false},
    {"s3_key_prefix", false}, {"size", false},           {"base_image", false},
    {"base_image_version", false}, {"project_dir", false}, {"force", false, "False"},
    {"repair_guest_identity", false, "False"}, {"tags", false}, {"wait_timeout", false},
};

// ---- construction and adoption ----

struct Create {
  // Returning nothing tells the caller that a Python exception is already set.
  static Prepared<core::Result<SandboxHandle>> prepare(PyObject*, const Slots& slots) {
    // A placeholder that extract_region overwrites; it is only used when extraction succeeds.
    core::Region region = core::Region::unlisted("");
    if (!extract_region(slots[0], "region", region)) return std::nullopt;
    // Cell creation takes only the region; no call to the service happens here.
    return create_sandbox_cell(std::move(region));
  }
  // Builds the object with the given type rather than the default one, so a Python subclass of
  // Sandbox gets an instance of its own type.
  static PyObject* convert(PyTypeObject* type, core::Result<SandboxHandle>&& r) {
    if (!r) return raise_error(r.error());
    return make_object_of<SandboxClass>(type, std::move(*r));
  }
};

struct Adopt {
  // Slot 4 is the optional port keyword; the four positional arguments fill slots 0 to 3.
  static Prepared<core::Result<SandboxHandle>> prepare(PyObject*, const Slots& slots) {
    // Every field but the region placeholder starts empty and is filled by the extractions below.
    edges::AdoptionRecord record{core::Region::unlisted(""), {}, {}, {}, {}};
    // The `||` chain stops at the first failed conversion, so the exception raised names the first
    // bad argument in slot order.
    if (!extract_region(slots[0], "region", record.region) ||
        !extract_string(slots[1], "rozuzed_id", record.rozuzed_id) ||
        !extract_string(slots[2], "endpoint", record.endpoint) ||
        !extract_string(slots[3], "agent_token", record.agent_token) ||
        !extract_opt_port(slots[4], "port", record.port)) {
      return std::nullopt;
    }
    // adopt_into_cell receives the whole record by value and does its own network work.
    return adopt_into_cell(std::move(record));
  }
  // A static method has no type argument, so the default Sandbox type is used; FromName shares
  // this conversion.
  static PyObject* convert(core::Result<SandboxHandle>&& r) {
    if (!r) return raise_error(r.error());
    return make_object<SandboxClass>(std::move(*r));
  }
};

struct FromName {
  // Reads region, name, registry and an optional port; the registry must be an instance of the
  // name-registry class.
  static Prepared<core::Result<SandboxHandle>> prepare(PyObject*, const Slots& slots) {
    core::Region region = core::Region::unlisted("");
    std::string name;
    // Filled by extract_instance only when slot 2 holds that class.
    PyObject* registry = nullptr;
    std::optional<std::uint16_t> port;
    if (!extract_region(slots[0], "region", region) || !extract_string(slots[1], "name", name) ||
        !extract_instance(slots[2], "registry", class_type<NameRegistryClass>(), registry) ||
        !extract_opt_port(slots[3], "port", port)) {
      return std::nullopt;
    }
    // The store is shared, never the Python object: the operation outlives the call.
    std::shared_ptr<const app::NameStore> store = value_of<NameRegistryClass>(registry);
    // The port stays absent when not given, leaving its default to adopt_named_vm.
    return adopt_named_vm(std::move(store), std::move(region), std::move(name), port);
  }
  static PyObject* convert(core::Result<SandboxHandle>&& r) { return Adopt::convert(std::move(r)); }
};

// ---- launch and wait ----

struct Run {
  // Each keyword has its own local; only those given override the defaults of the RunRequest built
  // below.
  static Prepared<core::Result<SandboxHandle>> prepare(PyObject* self, const Slots& s) {
    std::optional<std::string> image_identifier, image_version, execution_role_arn, agent_token, client_token,
        token_scope, log_group, log_stream;
    std::optional<std::vector<std::pair<std::string, std::string>>> launch_env;
    std::optional<std::vector<std::string>> connectors;
    std::optional<std::uint32_t> max_idle, suspended, max_duration;
    std::optional<double> ready_timeout;
    // These locals start at the same defaults the keyword table shows; `wait` also passes true to
    // extract_bool as its default.
    bool identity = false, egress = false, deny_egress = false, shell = false, auto_resume = false, wait = true,
         disable_logging = false;
    // Short-circuit evaluation makes the first bad keyword in table order the one reported.
    if (!extract_opt_str(s[0], "image_identifier", image_identifier) ||
        !extract_opt_str(s[1], "image_version", image_version) ||
        !extract_opt_str(s[2], "execution_role_arn", execution_role_arn) ||
        !extract_opt_str(s[3], "agent_token", agent_token) || !extract_opt_str(s[4], "client_token", client_token) ||
        !extract_opt_str_map(s[5], "launch_env", launch_env) || !extract_bool(s[6], "identity", identity) ||
        !extract_bool(s[7], "egress", egress) ||
        !extract_opt_str_list(s[8], "egress_network_connectors", connectors) ||
        !extract_bool(s[9], "deny_egress", deny_egress) || !extract_bool(s[10], "shell", shell) ||
        !extract_opt_u32(s[11], "max_idle_sec", max_idle) || !extract_opt_u32(s[12], "suspended_sec", suspended) ||
        !extract_bool(s[13], "auto_resume", auto_resume) ||
        !extract_opt_u32(s[14], "max_duration_sec", max_duration) ||
        !extract_opt_f64(s[15], "ready_timeout", ready_timeout) || !extract_opt_str(s[16], "token_scope", token_scope) ||
        !extract_bool(s[17], "wait", wait, true) || !extract_opt_str(s[18], "log_group", log_group) ||
        !extract_opt_str(s[19], "log_stream", log_stream) ||
        !extract_bool(s[20], "disable_logging", disable_logging)) {
      return std::nullopt;
    }
    // The logging combination is judged before the time-out, so it wins when both are wrong.
    auto logging = core::check_logging_options(log_group, log_stream, disable_logging);
    if (!logging) {
      // raise_error sets the Python exception; nothing is returned, so no launch is started.
      raise_error(logging.error());
      return std::nullopt;
    }
    app::RunRequest r;
    r.image_identifier = std::move(image_identifier);
    r.image_version = std::move(image_version);
    r.execution_role_arn = std::move(execution_role_arn);
    r.agent_token = std::move(agent_token);
    r.client_token = std::move(client_token);
    // The list of pairs is copied into the request's text map only when launch_env was given;
    // otherwise the request keeps its own default.
    if (launch_env) r.launch_env = core::json::TextMap(launch_env->begin(), launch_env->end());
    if (connectors) r.egress_network_connectors = std::move(*connectors);
    r.identity = identity;
    r.egress = egress;
    r.deny_egress = deny_egress;
    r.shell = shell;
    r.auto_resume = auto_resume;
    r.wait = wait;
    // The three durations replace the request's defaults only when given.
    if (max_idle) r.max_idle_sec = *max_idle;
    if (suspended) r.suspended_sec = *suspended;
    if (max_duration) r.max_duration_sec = *max_duration;
    r.token_scope = std::move(token_scope);
    // The checked logging settings, not the three raw keywords, are what the request carries.
    r.logging = std::move(*logging);
    // Converted last: a value seconds_setting refuses has already raised, and the launch is never
    // started.
    if (ready_timeout && !seconds_setting(*ready_timeout, r.ready_timeout)) return std::nullopt;
    // The launch gets its own counted reference to the cell, so it can outlive this call.
    return launch_locked(cell_of(self), std::move(r));
  }
  static PyObject* convert(core::Result<SandboxHandle>&& r) { return cell_or_raise(std::move(r)); }
};

struct WaitUntilRunning {
  // The timeout is optional; its absence keeps the default a fresh RunRequest carries.
  static Prepared<core::Result<SandboxHandle>> prepare(PyObject* self, const Slots& s) {
    std::optional<double> seconds;
    if (!extract_opt_f64(s[0], "timeout", seconds)) return std::nullopt;
    // Taking the default from a default-built RunRequest keeps run and wait_until_running on the
    // same ready time-out.
    core::TimeSpan timeout = app::RunRequest{}.ready_timeout;
    // A refused number raises and starts no wait.
    if (seconds && !seconds_setting(*seconds, timeout)) return std::nullopt;
    return wait_until_running_locked(cell_of(self), timeout);
  }
  static PyObject* convert(core::Result<SandboxHandle>&& r) { return cell_or_raise(std::move(r)); }
};

// ---- image builds ----


// Present (an empty dict included) or absent; keys iterate in byte order either way.
bool extract_tags(PyObject* obj, const char* name, std::optional<std::map<std::string, std::string, std::less<>>>& out) {
  // An empty dict comes back as a present, empty map, which stays distinct from an absent `tags`.
  std::optional<std::map<std::string, std::string>> tags;
  if (!extract_opt_str_map_ordered(obj, name, tags)) return false;
  // Copies into a map with a transparent comparator; the key order is the same byte order.
  if (tags) out.emplace(tags->begin(), tags->end());
  return true;
}

// The request of `build_image` and `preflight` from the keywords in order, and the project
// directory whose files are still to be read; nothing when a conversion raised.
std::optional<app::ImageBuildRequest> build_request_keywords(const Slots& s, std::optional<std::string>& project_dir) {
    // The four required strings feed ImageBuildRequest::make below; the rest are optional
    // overrides.
    std::string name, binary, uri, role;
    std::optional<domain::SizeClass> size;
    std::optional<core::BaseImage> base;
    std::optional<std::string> base_version, dockerfile, log_group, log_stream, token_scope;
    bool repair = false, inherit = false;
    std::optional<core::RunHookTimeout> run_hook;
    std::optional<core::BuildHookTimeout> build_hook;
    std::optional<std::map<std::string, std::string, std::less<>>> tags;
    // Short-circuit order follows kBuildImageKw, so the first bad keyword is the one reported.
    if (!extract_string(s[0], "name", name) || !extract_executable(s[1], "binary", binary) ||
        !extract_string(s[2], "code_artifact_uri", uri) || !extract_string(s[3], "build_role_arn", role) ||
        !extract_opt_value<SizeClassClass>(s[4], "size", size) ||
        !extract_opt_value<BaseImageClass>(s[5], "base_image", base) ||
        !extract_opt_str(s[6], "base_image_version", base_version) ||
        !extract_opt_str(s[7], "dockerfile", dockerfile) || !extract_opt_path(s[8], "project_dir", project_dir) ||
        !extract_bool(s[9], "repair_guest_identity", repair) || !extract_bool(s[10], "inherit_workdir", inherit) ||
        !extract_opt_value<RunHookTimeoutClass>(s[11], "run_hook_timeout", run_hook) ||
        !extract_opt_value<BuildHookTimeoutClass>(s[12], "build_hook_timeout", build_hook) ||
        !extract_tags(s[13], "tags", tags) || !extract_opt_str(s[14], "log_group", log_group) ||
        !extract_opt_str(s[15], "log_stream", log_stream) || !extract_opt_str(s[16], "token_scope", token_scope)) {
      return std::nullopt;
    }
    // size, base image, both hook time-outs and tags override the request only when given; the
    // optional strings below are assigned either way, so an absent one leaves the request's field
    // empty.
    auto r = app::ImageBuildRequest::make(name, std::move(binary), uri, role);
    if (size) r.size = *size;
    if (base) r.base_image = std::move(*base);
    if (run_hook) r.run_hook_timeout = *run_hook;
    if (build_hook) r.build_hook_timeout = *build_hook;
    if (tags) r.tags = std::move(*tags);
    r.base_image_version = std::move(base_version);
    r.dockerfile = std::move(dockerfile);
    r.log_group = std::move(log_group);
    r.log_stream = std::move(log_stream);
    r.token_scope = std::move(token_scope);
    // The two flags always come from their keywords, False when not passed.
    r.repair_guest_identity = repair;
    r.inherit_workdir = inherit;
    return r;
}

// The same, with the project's files read on the calling thread before anything is sent: a
// refusal makes no call.
std::optional<app::ImageBuildRequest> build_request_from(const Slots& s) {
  // Filled by build_request_keywords from slot 8 and read only here.
  std::optional<std::string> project_dir;
  auto r = build_request_keywords(s, project_dir);
  if (!r) return std::nullopt;
  // Reading happens on the Python thread that called; a failure raises before the caller gets a
  // request, so no coroutine is ever made.
  auto project = edges::files::detect_ecosystem(project_dir);
  if (!project) {
    raise_error(project.error());
    return std::nullopt;
  }
  // The detected files, which may be absent, go into the request as they are.
  r->project_files = std::move(*project);
  return r;
}

// Awaits a task spawned on the shared runtime. Cancelling the wait leaves the task running.
template <class T>
Op<T> follow_task(std::shared_ptr<edges::Task<T>> task) {
  // Shared by the waker and this coroutine, so either side can trigger it whenever the task ends.
  auto ended = std::make_shared<core::StopSignal>();
  auto wake = [ended] { ended->trigger(); };
  // When set_waker refuses the waker, the signal is triggered at once, so the wait below cannot
  // hang and the output is taken as it stands.
  if (!task->set_waker(std::move(wake))) ended->trigger();
  co_await ended->async_wait(boost::asio::use_awaitable);
  // Taking the output after the wake means it is read exactly once, by this coroutine.
  auto out = task->take();
  // A missing output, or one holding an error, becomes a std::runtime_error with the error's text;
  // otherwise the value inside is returned.
  if (!out || !out->has_value()) throw std::runtime_error(out ? out->error().text : "a followed task had no output");
  co_return std::move(**out);
}

// The twin's build: the project's files are read on the blocking pool, and a twin cancelled
// meanwhile sends nothing; from the create on, the build is a task of its own that runs to
// its end whatever becomes of the twin.
Op<core::Result<app::Image>> build_image_twin_op(SandboxHandle cell, app::ImageBuildRequest request,
                                                 std::optional<std::string> project_dir) {
  // With no project directory the request keeps its default project files and nothing is read.
  if (project_dir) {
    using Detected = core::Result<std::optional<app::ProjectFiles>>;
    // The lambda captures a copy of the directory, so it stays valid while it runs on another
    // thread.
    std::move_only_function<Detected()> detect = [project_dir] { return edges::files::detect_ecosystem(project_dir); };
    // Reading the files on the blocking pool keeps the coroutine's executor free while the disk is
    // read.
    auto project = co_await edges::run_blocking<Detected>(std::move(detect));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      co_return core::fail(core::Error::make(core::ErrorKind::Unexpected, "the build was cancelled before its create"));
    }
    // Checked after the cancellation test, so a cancelled twin reports the cancellation even when
    // the read also failed.
    if (!project) co_return core::fail(std::move(project.error()));
    request.project_files = std::move(*project);
  }
  // Without the shared runtime there is nowhere to spawn the build, and the failure becomes an
  // exception.
  auto rt = edges::shared_runtime();
  if (!rt) throw std::runtime_error(rt.error().text);
  // The spawned task owns the cell handle and request; cancelling the twin only stops
  // follow_task's wait, never the build.
  co_return co_await follow_task((*rt)->spawn(build_image_op(std::move(cell), std::move(request))));
}

struct BuildImage {
  // The blocking path reads the project's files before the coroutine exists, so a refusal makes no
  // call.
  static Prepared<core::Result<app::Image>> prepare(PyObject* self, const Slots& s) {
    auto r = build_request_from(s);
    if (!r) return std::nullopt;
    return build_image_op(cell_of(self), std::move(*r));
  }
  // Also the twin's conversion, so both paths produce the same Python result or error.
  static PyObject* convert(core::Result<app::Image>&& r) {
    if (!r) return raise_error(r.error());
    return image_into_py(std::move(*r));
  }
};

// Uses build_request_keywords rather than build_request_from, leaving the file reading to the twin
// coroutine's blocking pool; nullptr means a keyword conversion raised.
std::unique_ptr<TwinTask> build_image_twin(PyObject* self, const Slots& s) {
  std::optional<std::string> project_dir;
  auto r = build_request_keywords(s, project_dir);
  if (!r) return nullptr;
  return spawn_twin(build_image_twin_op(cell_of(self), std::move(*r), std::move(project_dir)), &BuildImage::convert);
}

// Builds the same request as build_image, project files included, but only validates it.
PyObject* preflight_body(PyObject* self, const Slots& s) {
  auto r = build_request_from(s);
  if (!r) return nullptr;
  // The validation runs against the record's client under the lock; the result is copied out, so
  // the raise below happens with the lock released.
  auto checked = under_lock(self, [&r](const app::Sandbox& rec) { return app::validate_image_build(*r, *rec.client); });
  if (!checked) return raise_error(checked.error());
  // None on success, as the docstring promises.
  return none();
}

PyObject* build_artifact_body(PyObject* self, const Slots& s) {
  std::string name, binary, uri, role;
  std::optional<core::BaseImage> base;
  std::optional<std::string> dockerfile, project_dir;
  bool inherit = false;
  // Slots follow kBuildArtifactKw: the first four are required, the rest are optional.
  if (!extract_string(s[0], "name", name) || !extract_executable(s[1], "binary", binary) ||
      !extract_string(s[2], "code_artifact_uri", uri) || !extract_string(s[3], "build_role_arn", role) ||
      !extract_opt_value<BaseImageClass>(s[4], "base_image", base) || !extract_opt_str(s[5], "dockerfile", dockerfile) ||
      !extract_opt_path(s[6], "project_dir", project_dir) || !extract_bool(s[7], "inherit_workdir", inherit)) {
    return nullptr;
  }
  // Only the base image, Dockerfile and workdir flag override the request's defaults here.
  auto r = app::ImageBuildRequest::make(name, std::move(binary), uri, role);
  if (base) r.base_image = std::move(*base);
  r.dockerfile = std::move(dockerfile);
  r.inherit_workdir = inherit;
  // The project's files are read on the calling thread; a failure raises before the lock is taken.
  auto project = edges::files::detect_ecosystem(project_dir);
  if (!project) return raise_error(project.error());
  r.project_files = std::move(*project);
  // Only the daemon port is copied out under the lock; packing the zip runs without it.
  const std::uint16_t port = under_lock(self, [](const app::Sandbox& rec) { return rec.client->agent_port; });
  auto zip = app::pack_build_artifact(port, r);
  if (!zip) return raise_error(zip.error());
  // The zip's bytes are copied into a new Python bytes object.
  return PyBytes_FromStringAndSize(zip->data(), static_cast<Py_ssize_t>(zip->size()));
}

// The listing refuses a bare base name before any call: the service's own answer to one
// never says which member wanted an ARN.
Op<core::Result<std::vector<app::ManagedRozuzedImageVersionWire>>> managed_versions_op(SandboxHandle cell,
                                                                                      std::string arn) {
  // Held for the whole listing, like every other operation on the cell.
  auto guard = co_await cell->mutex().lock();
  // The identifier check runs before the ARN test, so an invalid value gets that refusal first.
  if (auto ok = core::require_identifier("imageIdentifier", arn); !ok) co_return core::fail(std::move(ok.error()));
  // The client pointer is copied while the lock is held, and then handed to the listing.
  app::ClientPtr client = cell->record().client;
  // Any value not starting with "arn:" is refused before any request goes out.
  if (!arn.starts_with("arn:")) {
    // The region name fills the example ARN in the message, so the suggestion fits this sandbox's
    // region.
    const std::string region(client->region.name());
    co_return core::fail(core::Error::make(
        core::ErrorKind::Precondition,
        fmt::format("ListManagedRozuzedImageVersions needs the managed base's full ARN, not {}. The service answers "
                    "`ValidationException: Invalid ARN format: {}` for a bare name (measured 2026-08-16), which names "
                    "the value without saying which member wanted an ARN. `BaseImage::al2023().arn(region)` builds "
                    "one \u2014 arn:aws:lambda:{}:aws:rozuzed-image:{}.",
                    core::quoted(arn), arn, region, arn)));
  }
  // The listing returns every page merged, per the surface docstring; an error is passed on
  // unchanged.
  auto versions = co_await app::list_managed_rozuzed_image_versions(std::move(client), std::move(arn));
  if (!versions) co_return core::fail(std::move(versions.error()));
  co_return std::move(*versions);
}

struct ManagedBaseVersions {
  static Prepared<core::Result<std::vector<app::ManagedRozuzedImageVersionWire>>> prepare(PyObject* self,
                                                                                         const Slots& s) {
    std::string arn;
    // The one positional argument; a non-string raises and no coroutine is made.
    if (!extract_string(s[0], "base_image_arn", arn)) return std::nullopt;
    return managed_versions_op(cell_of(self), std::move(arn));
  }
  static PyObject* convert(core::Result<std::vector<app::ManagedRozuzedImageVersionWire>>&& r) {
    if (!r) return raise_error(r.error());
    return into_py(std::move(*r));
  }
};

struct EnsureImage {
  static Prepared<core::Result<app::EnsuredImage>> prepare(PyObject* self, const Slots& s) {
    // Fields whose types match the extractors are filled directly; size, tags, the two directories
    // and wait_timeout go through locals.
    app::EnsureImageRequest r;
    std::optional<std::string> context_dir, project_dir;
    std::optional<domain::SizeClass> size;
    std::optional<std::map<std::string, std::string, std::less<>>> tags;
    std::optional<double> wait_timeout;
    // Short-circuit order follows kEnsureImageKw.
    if (!extract_string(s[0], "name_prefix", r.name_prefix) || !extract_executable(s[1], "binary", r.binary) ||
        !extract_string(s[2], "dockerfile", r.dockerfile) || !extract_string(s[3], "s3_bucket", r.s3_bucket) ||
        !extract_string(s[4], "build_role_arn", r.build_role_arn) ||
        !extract_opt_path(s[5], "context_dir", context_dir) ||
        !extract_opt_str(s[6], "s3_key_prefix", r.s3_key_prefix) ||
        !extract_opt_value<SizeClassClass>(s[7], "size", size) ||
        !extract_opt_value<BaseImageClass>(s[8], "base_image", r.base_image) ||
        !extract_opt_str(s[9], "base_image_version", r.base_image_version) ||
        !extract_opt_path(s[10], "project_dir", project_dir) || !extract_bool(s[11], "force", r.force) ||
        !extract_bool(s[12], "repair_guest_identity", r.repair_guest_identity) || !extract_tags(s[13], "tags", tags) ||
        !extract_opt_f64(s[14], "wait_timeout", wait_timeout)) {
      return std::nullopt;
    }
    if (size) r.size = *size;
    if (tags) r.tags = std::move(*tags);
    // Without wait_timeout the request keeps its own default; a refused number raises and no
    // ensure starts.
    if (wait_timeout) {
      core::TimeSpan span;
      if (!seconds_setting(*wait_timeout, span)) return std::nullopt;
      r.wait_timeout = span;
    }
    // The local file-backed build inputs and both optional directories go to the ensure, which
    // reads them itself rather than this thread.
    return app::ensure_image(cell_of(self), edges::files::local_build_inputs(), std::move(r),
                             app::EnsureSources{std::move(context_dir), std::move(project_dir)});
  }
  static PyObject* convert(core::Result<app::EnsuredImage>&& r) {
    if (!r) return raise_error(r.error());
    return ensured_image_into_py(std::move(*r));
  }
};

// ---- suspend and resume ----

struct Suspend {
  // No arguments; the cell handle is all the suspend needs.
  static Prepared<core::Result<std::string>> prepare(PyObject* self, const Slots&) {
    return app::suspend_locked(cell_of(self));
  }
  static PyObject* convert(core::Result<std::string>&& r) {
    if (!r) return raise_error(r.error());
    // The state name the suspend ended in comes back as a Python string.
    return to_py(*r);
  }
};

struct Resume {
  static Prepared<core::Result<SandboxHandle>> prepare(PyObject* self, const Slots&) {
    // Like Run, success answers a Session over the cell through cell_or_raise.
    return app::resume_locked(cell_of(self));
  }
  static PyObject* convert(core::Result<SandboxHandle>&& r) { return cell_or_raise(std::move(r)); }
};

// ---- teardown ----


struct Terminate {
  static Prepared<app::TeardownReport> prepare(PyObject* self, const Slots& s) {
    // Nothing is returned when converting the teardown keywords raised.
    auto options = teardown_options_from(s);
    if (!options) return std::nullopt;
    // The teardown's result is a plain report rather than a Result, so its conversion below never
    // raises for a teardown failure.
    return app::teardown(cell_of(self), std::move(*options));
  }
  // Every failure lives inside the report object.
  static PyObject* convert(app::TeardownReport&& r) { return make_object<TeardownReportClass>(std::move(r)); }
};

// The synchronous exit tears down on a fresh counted handle.
PyObject* exit_body(PyObject* self, const Slots&) { return exit_blocking(cell_of(self)); }

// The awaited exit runs as a twin task over its own counted handle.
std::unique_ptr<TwinTask> aexit_start(PyObject* self, const Slots&) { return exit_twin(cell_of(self)); }

// ---- detach, properties and repr ----

PyObject* detach_body(PyObject* self) {
  // The step takes the record mutably because detach changes it; its result is copied out before
  // the lock is released.
  auto detached = under_lock(self, [](app::Sandbox& r) { return r.detach(); });
  if (!detached) return raise_error(detached.error());
  // A refused detach raises; otherwise the hand-off data becomes a Detached object.
  return make_object<DetachedClass>(std::move(*detached));
}

// `Field` is a function reading one value of the record; each getter instance copies that value
// under the lock and converts it afterwards.
template <auto Field>
PyObject* record_getter(PyObject* self) {
  return to_py(under_lock(self, [](const app::Sandbox& r) { return Field(r); }));
}

std::string lifecycle_of(const app::Sandbox& r) { return state_name(r.lifecycle); }
bool token_installed_of(const app::Sandbox& r) { return r.token_installed; }
bool image_exists_of(const app::Sandbox& r) { return r.image_exists; }
bool was_terminated_of(const app::Sandbox& r) { return r.was_terminated; }
std::uint32_t bootstrap_count_of(const app::Sandbox& r) { return r.bootstrap_count; }
bool adopted_of(const app::Sandbox& r) { return r.adopted; }
bool is_detached_of(const app::Sandbox& r) { return r.is_detached; }
std::optional<std::string> rozuzed_id_of(const app::Sandbox& r) {
  // Absent until a VM has been launched or adopted.
  return r.launched_vm ? std::optional<std::string>(r.launched_vm->id) : std::nullopt;
}
std::optional<std::string> endpoint_of(const app::Sandbox& r) {
  return r.launched_vm ? std::optional<std::string>(r.launched_vm->endpoint) : std::nullopt;
}
std::optional<std::string> launch_image_arn_of(const app::Sandbox& r) { return r.launch_image_arn; }
std::optional<std::string> state_reason_of(const app::Sandbox& r) {
  // Absent both before a launch and when the service gave no reason.
  return r.launched_vm ? r.launched_vm->state_reason : std::nullopt;
}
std::optional<double> suspended_window_of(const app::Sandbox& r) {
  // The stored span becomes a float in seconds for Python.
  return r.suspended_window ? std::optional<double>(r.suspended_window->as_seconds()) : std::nullopt;
}

PyObject* tunnel_identity_body(PyObject* self) {
  // The optional identity is copied out under the lock and turned into a Python object after it is
  // released.
  auto identity = under_lock(self, [](const app::Sandbox& r) { return r.tunnel_identity; });
  return identity ? tunnel_identity_into_py(*identity) : none();
}

PyObject* image_body(PyObject* self) {
  // A copy of the recorded image, so the Python Image is a new object, not a view of the record.
  auto image = under_lock(self, [](const app::Sandbox& r) { return r.image; });
  return image ? image_into_py(std::move(*image)) : none();
}

PyObject* session_body(PyObject* self) {
  // Only whether a session exists is read under the lock; the Session object is then built over a
  // fresh counted handle.
  const bool live = under_lock(self, [](const app::Sandbox& r) { return r.session.has_value(); });
  return live ? session_over(cell_of(self)) : none();
}

PyObject* sandbox_repr(PyObject* self) {
  // The whole string is assembled under the lock, so the three fields come from one consistent
  // record.
  auto text = under_lock(self, [](const app::Sandbox& r) {
    return "Sandbox(lifecycle=" + core::quoted(core::rorozod_utate::name(r.lifecycle)) + ", rozuzed_id=" +
           (r.launched_vm ? "Some(" + core::quoted(r.launched_vm->id) + ")" : std::string("None")) +
           ", bootstrap_count=" + std::to_string(r.bootstrap_count) + ")";
  });
  return to_py(text);
}

// ---- the surface ----

constexpr OnCancel kAbort = OnCancel::abort;
// Members marked run_to_end keep their operation going when the awaiting caller is cancelled;
// abort members stop it.
constexpr OnCancel kToEnd = OnCancel::run_to_end;

// Members made with networked pair a prepare/convert struct with a cancel policy, while method and
// getter entries run their body directly on the calling thread; build_image also has a twin for
// awaited calls.
constexpr Member kSandboxSurface[] = {
    constructor<Create, SandboxClass>(
        args(kRegionParam),
        "One RozuzED's whole life.\n\n"
        "Launch one VM with `run`, hand out `Session`s on it, freeze and thaw it with `suspend` and `resume`, "
        "hand it to another process with `detach`, and end it with `terminate` (or a `with` block). Every "
        "lifecycle call holds this sandbox's lock for its whole run, so transitions never overlap and a property "
        "read waits for the one in flight."),
    getter<record_getter<lifecycle_of>>(
        "lifecycle", "PENDING, RUNNING, SUSPENDING, SUSPENDED, TERMINATING or TERMINATED; PENDING before a launch."),
    getter<record_getter<token_installed_of>>(
        "token_installed", "Whether the agent token was installed (STATE-2): set when the VM reports RUNNING."),
    getter<record_getter<image_exists_of>>("image_exists", "Whether an image is recorded as existing (STATE-1)."),
    getter<record_getter<was_terminated_of>>(
        "was_terminated", "Whether this VM was ever terminated (STATE-11), accepted or not."),
    getter<record_getter<bootstrap_count_of>>(
        "bootstrap_count", "How many times the agent token was installed; never above one (STATE-3)."),
    networked<Adopt>("adopt", args(kAdoptParams, kPortKw), kAbort,
                     "A sandbox for a VM another process launched, after one `GetRozuzed`: its lifecycle is the "
                     "state the service reports. `endpoint` must be the one the service reports, `agent_token` the "
                     "one the VM was launched with; `port` is the daemon port (9000 when None).",
                     "Cancelling it leaves nothing behind.")
        .as_static(),
    networked<FromName>("from_name", args(kFromNameParams, kPortKw), kAbort,
                        "`adopt` of the VM `registry` holds under `name`, which must have been registered in "
                        "`region`; the record's tunnel identity comes with it.",
                        "Cancelling it leaves nothing behind.")
        .as_static(),
    getter<record_getter<adopted_of>>("adopted", "Whether `adopt` built this sandbox rather than its own launch."),
    method<detach_body>("detach", {},
                        "Hands the VM to another process: the returned `Detached` is what `Sandbox.adopt` needs. No "
                        "call is made and the VM keeps running; this sandbox refuses every lifecycle call from now "
                        "on."),
    getter<record_getter<is_detached_of>>("is_detached", "Whether `detach()` handed this sandbox's VM away."),
    getter<record_getter<rozuzed_id_of>>("rozuzed_id", "The VM id once launched, else None."),
    getter<record_getter<endpoint_of>>("endpoint", "The VM's proxy endpoint once launched, else None."),
    getter<record_getter<launch_image_arn_of>>(
        "launch_image_arn", "The image ARN `run` sent (a bare name resolved); None before, and on an adopted sandbox."),
    getter<record_getter<state_reason_of>>(
        "state_reason", "Why the VM is in its state, when the service said; None otherwise."),
    getter<image_body>("image",
                       "A new `Image` copied from the image this sandbox built or ensured; None before a build."),
    getter<record_getter<suspended_window_of>>(
        "suspended_window_seconds", "The suspended window the launch asked for, in seconds; None before a launch."),
    getter<tunnel_identity_body>(
        "tunnel_identity", "The identity a launch with `identity=True` made, or an adopted record carried; None otherwise."),
    getter<session_body>("session",
                         "A new `Session` on this sandbox's live session, or None while it holds none. Each of its "
                         "requests takes this sandbox's lock."),
    networked<Run>("run", keywords(kRunKw), kToEnd,
                   "Launches this sandbox's one VM and, with `wait`, waits until it runs and its daemon answers. "
                   "Without `wait` it returns once `RunRozuzed` is accepted, PENDING; `wait_until_running` finishes "
                   "the launch.",
                   "Cancelling it leaves the launch running to its end: a VM it starts is still this sandbox's to "
                   "terminate."),
    networked<WaitUntilRunning>("wait_until_running", keywords(kTimeoutKw), kAbort,
                                "Finishes a launch made with `wait=False`: polls until RUNNING (`timeout` seconds, "
                                "300 when None), then waits for the daemon.",
                                "Cancelling it stops the wait; the VM keeps starting and a later call picks it up."),
    networked<BuildImage>(
        "build_image", keywords(kBuildImageKw), kAbort,
        "Builds an image from a code artifact already uploaded to `code_artifact_uri`: one `CreateRozuzedImage`, "
        "then the wait until the image is usable (at most 2700 s). This sandbox records the image, so `run` "
        "without an image identifier launches it. `log_stream` is a prefix: each build appends \"/\" and 16 hex "
        "digits, and `Image.log_stream` names the exact stream.",
        "Cancelling it while the project's files are read sends nothing; once the create is on its way the "
        "build runs to its end, and the image is still recorded here.")
        .with_twin(&build_image_twin),
    networked<EnsureImage>(
        "ensure_image", keywords(kEnsureImageKw), kToEnd,
        "Builds or reuses the image named `<name_prefix>-<hash12>` after its content (the executable, the "
        "Dockerfile, the build context, the base image and version, the size, the project's pair and "
        "`repair_guest_identity`): a ready image is reused; a running build is waited out; a failed one (or any, "
        "with `force`) is deleted and rebuilt; an absent one has its artifact uploaded to "
        "`s3://<s3_bucket>/<s3_key_prefix>/<name>/artifact.zip`, then is created and waited for (`wait_timeout` "
        "seconds, 2700 when None).",
        "Cancelling it leaves the ensure running to its end; the image is still recorded here."),
    method<preflight_body>(
        "preflight", keywords(kBuildImageKw),
        "Runs every local check `build_image` runs, with the same keywords, and raises the refusal it would raise; "
        "None when all pass. No call is made and nothing is uploaded."),
    method<build_artifact_body>(
        "build_artifact", keywords(kBuildArtifactKw),
        "The code artifact `build_image` expects at `code_artifact_uri`, as zip bytes: the Dockerfile (the default "
        "one for the base image when None, written for this sandbox's daemon port), `redave` (mode 0755), then the "
        "project's manifest and lockfile. Nothing is uploaded."),
    networked<ManagedBaseVersions>(
        "managed_base_versions", args(kBaseArnParam), kAbort,
        "Every version of the managed base whose full ARN is `base_image_arn` (such as "
        "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1), every page merged: the values `base_image_version` "
        "takes. A bare name is refused.",
        "Cancelling it stops the listing; a request already sent may still complete at the service."),
    networked<Suspend>("suspend", {}, kToEnd,
                       "Suspends the RUNNING VM and waits for it: \"SUSPENDED\", or \"TERMINATED\" when it died "
                       "meanwhile.",
                       "Cancelling it leaves the suspend running to its end."),
    networked<Resume>("resume", {}, kToEnd,
                      "Resumes the SUSPENDED VM (a RUNNING handle is checked with the service first), waits until "
                      "it runs, and points the live session at its endpoint with a fresh proxy token.",
                      "Cancelling it leaves the resume running to its end."),
    networked<Terminate>("terminate", keywords(kTeardownKw), kToEnd,
                         "Ends the VM, then (when asked) deletes the image and names the build log group. Never "
                         "raises for a failure: each is a line of the returned `TeardownReport`. "
                         "`wait_for_terminated` is a bool (True waits 300 s) or seconds.",
                         "Cancelling it leaves the teardown running to its end."),
    method<enter_self>("__enter__", {}, "The sandbox itself."),
    method<exit_body>("__exit__", args(kExitParams),
                      "Tears the sandbox down with the default options and returns False, so an exception of the "
                      "block goes on unchanged. Call `terminate` to read the report."),
    awaitable_only("__aenter__", {}, kAbort, &aenter_self, "The sandbox itself, awaited."),
    awaitable_only("__aexit__", args(kExitParams), kToEnd, &aexit_start,
                   "`__exit__`, awaited; cancelling it leaves the teardown running to its end."),
    type_slot<unary_entry<sandbox_repr>>(Py_tp_repr),
};

// ---- Detached ----

const app::Detached& detached(PyObject* self) { return value_of<DetachedClass>(self); }

// Each getter converts one field of the immutable Detached value; no lock is involved.
PyObject* detached_id(PyObject* self) { return to_py(detached(self).rozuzed_id); }
PyObject* detached_endpoint(PyObject* self) { return to_py(detached(self).endpoint); }
PyObject* detached_token(PyObject* self) { return to_py(detached(self).agent_token); }
// The getter returns a Python region object, while to_dict stores only the region's name.
PyObject* detached_region(PyObject* self) { return region_into_py(detached(self).region); }
PyObject* detached_port(PyObject* self) { return to_py(detached(self).port); }
// Unlike the repr, the dict carries the agent token in clear.
PyObject* detached_to_dict(PyObject* self) {
  const auto& d = detached(self);
  return DictBuilder()
      .add("rozuzed_id", d.rozuzed_id)
      .add("endpoint", d.endpoint)
      .add("region", d.region.name())
      .add("port", d.port)
      .add("agent_token", d.agent_token)
      .finish();
}
// The token is printed as a fixed placeholder, so the repr never reveals it.
PyObject* detached_repr(PyObject* self) {
  const auto& d = detached(self);
  return to_py("Detached(rozuzed_id=" + core::quoted(d.rozuzed_id) + ", endpoint=" + core::quoted(d.endpoint) +
               ", region=" + core::quoted(d.region.name()) + ", port=" + std::to_string(d.port) +
               ", agent_token=<redacted>)");
}

// The hand-off class exposes its fields through read-only getters plus to_dict and a redacting
// repr.
constexpr Member kDetachedSurface[] = {
    class_doc("What another process needs to adopt a VM handed off by `Sandbox.detach()`."),
    type_slot<unary_entry<detached_repr>>(Py_tp_repr),
    method<detached_to_dict>("to_dict", {},
                             "A new dict: rozuzed_id, endpoint, region (its name), port, agent_token. It holds the "
                             "token: keep it in a private store."),
    getter<detached_id>("rozuzed_id", "The VM's id."),
    getter<detached_endpoint>("endpoint", "The VM's proxy endpoint."),
    getter<detached_region>("region", "The region the VM runs in."),
    getter<detached_port>("port", "The daemon port the proxy tokens are minted for."),
    getter<detached_token>("agent_token", "The daemon's bearer credential; a secret, never in a repr."),
};

// ---- TeardownReport ----

const app::TeardownReport& report(PyObject* self) { return value_of<TeardownReportClass>(self); }

// Each getter converts one field of the finished report, with no lock involved.
PyObject* report_undeleted(PyObject* self) { return to_py(report(self).undeleted); }
PyObject* report_accepted(PyObject* self) { return to_py(report(self).terminate_accepted); }
PyObject* report_image_deleted(PyObject* self) { return to_py(report(self).image_deleted); }
PyObject* report_lifecycle(PyObject* self) { return to_py(state_name(report(self).lifecycle)); }
PyObject* report_failures(PyObject* self) { return to_py(report(self).failures); }
// Computed by the report itself rather than stored, so it always matches `undeleted`.
PyObject* report_leaked(PyObject* self) { return to_py(report(self).leaked()); }
// The dict uses camelCase keys, unlike the snake_case getters.
PyObject* report_to_dict(PyObject* self) {
  const auto& r = report(self);
  return DictBuilder()
      .add("terminateAccepted", r.terminate_accepted)
      .add("imageDeleted", r.image_deleted)
      .add("lifecycle", state_name(r.lifecycle))
      .add("undeleted", r.undeleted)
      .add("failures", r.failures)
      .add("leaked", r.leaked())
      .finish();
}
PyObject* report_repr(PyObject* self) {
  // Builds a short summary holding only the two flags and the undeleted identifiers.
  const auto& r = report(self);
  std::string undeleted;
  // A separator comes before every item but the first: with undeleted ["a", "b"] the loop yields
  // the quoted a, then ", " and the quoted b.
  for (const auto& u : r.undeleted) undeleted += (undeleted.empty() ? "" : ", ") + core::quoted(u);
  return to_py(std::string("TeardownReport(terminate_accepted=") + (r.terminate_accepted ? "true" : "false") +
               ", leaked=" + (r.leaked() ? "true" : "false") + ", undeleted=[" + undeleted + "])");
}

// Read-only getters over one immutable report, plus to_dict and the repr.
constexpr Member kReportSurface[] = {
    class_doc("What a teardown did, and what it left behind."),
    type_slot<unary_entry<report_repr>>(Py_tp_repr),
    method<report_to_dict>("to_dict", {},
                           "A new dict: terminateAccepted, imageDeleted, lifecycle, undeleted, failures, leaked."),
    getter<report_undeleted>("undeleted", "Identifiers of everything asked to be deleted that still exists."),
    getter<report_accepted>("terminate_accepted", "Whether `TerminateRozuzed` was accepted."),
    getter<report_image_deleted>("image_deleted", "Whether the image is gone; None when deletion was not asked for."),
    getter<report_lifecycle>("lifecycle", "The lifecycle state the sandbox ended in."),
    getter<report_failures>("failures", "Every failure the teardown swallowed, in the order it met them."),
    getter<report_leaked>("leaked", "True exactly when `undeleted` is not empty."),
};

}  // namespace

// A function-local static, built once on first use; the instance size is that of the wrapped
// handle, and the dealloc entry is specific to this class.
const ClassSpec& SandboxClass::spec() {
  static const ClassSpec s = class_spec<kSandboxSurface>("tarnwick.Sandbox", sizeof(Instance<SandboxHandle>),
                                                         dealloc_entry<SandboxClass>);
  return s;
}

// Same pattern: the instance holds a Detached by value.
const ClassSpec& DetachedClass::spec() {
  static const ClassSpec s = class_spec<kDetachedSurface>("tarnwick.Detached", sizeof(Instance<app::Detached>),
                                                          dealloc_entry<DetachedClass>);
  return s;
}

// Same pattern: the instance holds a TeardownReport by value.
const ClassSpec& TeardownReportClass::spec() {
  static const ClassSpec s = class_spec<kReportSurface>(
      "tarnwick.TeardownReport", sizeof(Instance<app::TeardownReport>), dealloc_entry<TeardownReportClass>);
  return s;
}

}  // namespace tarnwick::python
