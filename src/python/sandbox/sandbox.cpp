/*
 * Binds the sandbox cell to Python as `tarnwick.Sandbox`, along with two read-only record classes,
 * `Detached` and `TeardownReport`. Each Python call first parses its keywords into an argument
 * struct through that struct's `params` table. An operation struct's `call` then turns the
 * arguments into an app request and passes it, with a counted handle from `cell_of`, to an app
 * function; a `convert`, where one is present, makes a `Session` from the result. Properties and
 * reprs copy fields out of the record under the cell's mutex with `under_lock`, and only after
 * that make Python objects. The `k...Surface` arrays bind every body to a Python name with its
 * docstring and cancel policy, and each `spec()` builds its class from one array on first use.
 */
#include "python/sandbox/sandbox.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/images/ensure.hpp"
#include "app/sandbox/cell_calls.hpp"
#include "core/checks.hpp"
#include "core/text.hpp"
#include "core/time_span.hpp"
#include "edges/files/build_inputs.hpp"
#include "edges/files/fs_build_inputs.hpp"
#include "edges/sandbox/adopt.hpp"
#include "python/binding/args.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/durations.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/control/control_records.hpp"
#include "python/cost/cost_classes.hpp"
#include "python/names/names.hpp"
#include "python/sandbox/hook_timeouts.hpp"
#include "python/sandbox/images.hpp"
#include "python/sandbox/region.hpp"
#include "python/sandbox/sandbox_ops.hpp"
#include "python/serving/tunnel_identity.hpp"
#include "python/session/session.hpp"

namespace tarnwick::python {

// Storage for the static `cell` member that each of the three bound classes declares.
TypeCell SandboxClass::cell;
TypeCell DetachedClass::cell;
TypeCell TeardownReportClass::cell;

namespace {

using app::SandboxHandle;

// Every operation takes its own counted reference to the cell.
SandboxHandle cell_of(PyObject* self) { return value_of<SandboxClass>(self); }

// Runs `step` on the record under the cell's lock (waiting for it without the interpreter
// lock only when someone holds it) and answers what it copied out; the lock is free again
// before any Python object is made from the copy.
template <class Step>
auto under_lock(PyObject* self, Step step) {
  // A reference to the handle is enough here because it lives inside `self`, which the caller
  // holds for the whole call; `cell_of` copies the handle instead.
  const SandboxHandle& cell = value_of<SandboxClass>(self);
  // `guard` releases the lock only when this function returns, after `step` has produced its
  // value.
  core::MutexGuard guard = lock_blocking(cell->mutex(), app::held_by_parent);
  // The deduced `auto` return type drops references, so what `step` answers is copied out by value
  // and never points into the record once the lock is free.
  return step(cell->record());
}

// Copies the state's name into an owned string, so it can outlive the record or report it was read
// from.
std::string state_name(app::RorozodUtate s) { return std::string(core::rorozod_utate::name(s)); }

// ---- arguments ----

struct RegionArgs {
  // The empty unlisted region only makes the struct default-constructible; `region` is required,
  // so a successful parse always replaces it.
  core::Region region = core::Region::unlisted("");
  static constexpr auto params = arguments(required("region", &RegionArgs::region));
};

// Derives from the adoption record so that the parsed arguments are the record itself:
// `Adopt::call` moves the whole object into `adopt_into_cell` without copying fields one by one.
struct AdoptArgs : app::AdoptionRecord {
  // The record is brace-initialized in member order: the placeholder region first, then every
  // later member value-initialized until parsing fills it.
  AdoptArgs() : app::AdoptionRecord{core::Region::unlisted(""), {}, {}, {}, {}} {}
  static constexpr auto params =
      arguments(required("region", &AdoptArgs::region), required("rozuzed_id", &AdoptArgs::rozuzed_id),
                required("endpoint", &AdoptArgs::endpoint), required("agent_token", &AdoptArgs::agent_token),
                keyword("port", &AdoptArgs::port));
};

// `registry` is shared rather than owned, and an absent `port` reaches `adopt_named_into_cell` as
// an empty optional.
struct FromNameArgs {
  core::Region region = core::Region::unlisted("");
  std::string name;
  std::shared_ptr<const app::NameStore> registry;
  std::optional<std::uint16_t> port;
  static constexpr auto params =
      arguments(required("region", &FromNameArgs::region), required("name", &FromNameArgs::name),
                required("registry", &FromNameArgs::registry), keyword("port", &FromNameArgs::port));
};

// Every parameter is keyword-only; an optional left unset keeps `RunRequest`'s own default, and
// the third argument of each bool `keyword` spells the same default as the C++ initializer beside
// it.
struct RunArgs {
  std::optional<std::string> image_identifier, image_version, execution_role_arn, agent_token, client_token;
  std::optional<std::vector<std::pair<std::string, std::string>>> launch_env;
  bool identity = false, egress = false;
  std::optional<std::vector<std::string>> egress_network_connectors;
  bool deny_egress = false, shell = false;
  std::optional<std::uint32_t> max_idle_sec, suspended_sec;
  bool auto_resume = false;
  std::optional<std::uint32_t> max_duration_sec;
  std::optional<double> ready_timeout;
  std::optional<std::string> token_scope;
  bool wait = true;
  std::optional<std::string> log_group, log_stream;
  bool disable_logging = false;
  static constexpr auto params = arguments(
      keyword("image_identifier", &RunArgs::image_identifier), keyword("image_version", &RunArgs::image_version),
      keyword("execution_role_arn", &RunArgs::execution_role_arn), keyword("agent_token", &RunArgs::agent_token),
      keyword("client_token", &RunArgs::client_token), keyword("launch_env", &RunArgs::launch_env),
      keyword("identity", &RunArgs::identity, "False"), keyword("egress", &RunArgs::egress, "False"),
      keyword("egress_network_connectors", &RunArgs::egress_network_connectors),
      keyword("deny_egress", &RunArgs::deny_egress, "False"), keyword("shell", &RunArgs::shell, "False"),
      keyword("max_idle_sec", &RunArgs::max_idle_sec), keyword("suspended_sec", &RunArgs::suspended_sec),
      keyword("auto_resume", &RunArgs::auto_resume, "False"), keyword("max_duration_sec", &RunArgs::max_duration_sec),
      keyword("ready_timeout", &RunArgs::ready_timeout), keyword("token_scope", &RunArgs::token_scope),
      keyword("wait", &RunArgs::wait, "True"), keyword("log_group", &RunArgs::log_group),
      keyword("log_stream", &RunArgs::log_stream), keyword("disable_logging", &RunArgs::disable_logging, "False"));
};

// An absent `timeout` stays empty; `WaitUntilRunning` then takes the default from `RunRequest`.
struct TimeoutArgs {
  std::optional<double> timeout;
  static constexpr auto params = arguments(keyword("timeout", &TimeoutArgs::timeout));
};

// The keywords of `build_image` and `preflight`.
struct BuildImageArgs {
  std::string name;
  // Its `data` is moved into the request by `build_request_of`, so the arguments are spent once a
  // request has been made from them.
  BytesLike binary;
  std::string code_artifact_uri;
  std::string build_role_arn;
  std::optional<domain::SizeClass> size;
  std::optional<core::BaseImage> base_image;
  std::optional<std::string> base_image_version;
  std::optional<std::string> dockerfile;
  // Not read by `build_request_of`; `build_image_op` and `preflight_body` take it out separately
  // and read the project's files from it.
  std::optional<std::filesystem::path> project_dir;
  bool repair_guest_identity = false;
  bool inherit_workdir = false;
  // Typed per hook, so a run-hook value cannot be passed where a build-hook value is expected.
  std::optional<core::RunHookTimeout> run_hook_timeout;
  std::optional<core::BuildHookTimeout> build_hook_timeout;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::string> log_group, log_stream, token_scope;
  static constexpr auto params = arguments(
      required_keyword("name", &BuildImageArgs::name), required_keyword("binary", &BuildImageArgs::binary),
      required_keyword("code_artifact_uri", &BuildImageArgs::code_artifact_uri),
      required_keyword("build_role_arn", &BuildImageArgs::build_role_arn), keyword("size", &BuildImageArgs::size),
      keyword("base_image", &BuildImageArgs::base_image),
      keyword("base_image_version", &BuildImageArgs::base_image_version),
      keyword("dockerfile", &BuildImageArgs::dockerfile), keyword("project_dir", &BuildImageArgs::project_dir),
      keyword("repair_guest_identity", &BuildImageArgs::repair_guest_identity, "False"),
      keyword("inherit_workdir", &BuildImageArgs::inherit_workdir, "False"),
      keyword("run_hook_timeout", &BuildImageArgs::run_hook_timeout),
      keyword("build_hook_timeout", &BuildImageArgs::build_hook_timeout), keyword("tags", &BuildImageArgs::tags),
      keyword("log_group", &BuildImageArgs::log_group), keyword("log_stream", &BuildImageArgs::log_stream),
      keyword("token_scope", &BuildImageArgs::token_scope));
};

// Only the keywords that shape the zip's contents; there are no size, tags, logging or
// hook-timeout keywords here.
struct BuildArtifactArgs {
  std::string name;
  BytesLike binary;
  std::string code_artifact_uri;
  std::string build_role_arn;
  std::optional<core::BaseImage> base_image;
  std::optional<std::string> dockerfile;
  std::optional<std::filesystem::path> project_dir;
  bool inherit_workdir = false;
  static constexpr auto params = arguments(
      required_keyword("name", &BuildArtifactArgs::name), required_keyword("binary", &BuildArtifactArgs::binary),
      required_keyword("code_artifact_uri", &BuildArtifactArgs::code_artifact_uri),
      required_keyword("build_role_arn", &BuildArtifactArgs::build_role_arn),
      keyword("base_image", &BuildArtifactArgs::base_image), keyword("dockerfile", &BuildArtifactArgs::dockerfile),
      keyword("project_dir", &BuildArtifactArgs::project_dir),
      keyword("inherit_workdir", &BuildArtifactArgs::inherit_workdir, "False"));
};

// The one positional argument of `managed_base_versions`; it is passed on unchanged.
struct BaseArnArgs {
  std::string base_image_arn;
  static constexpr auto params = arguments(required("base_image_arn", &BaseArnArgs::base_image_arn));
};

// Unlike `build_image`, `dockerfile` is required here and the upload target is named by
// `s3_bucket` and `s3_key_prefix` rather than an artifact URI.
struct EnsureImageArgs {
  std::string name_prefix;
  BytesLike binary;
  std::string dockerfile;
  std::string s3_bucket;
  std::string build_role_arn;
  std::optional<std::filesystem::path> context_dir;
  std::optional<std::string> s3_key_prefix;
  std::optional<domain::SizeClass> size;
  std::optional<core::BaseImage> base_image;
  std::optional<std::string> base_image_version;
  std::optional<std::filesystem::path> project_dir;
  bool force = false;
  bool repair_guest_identity = false;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<double> wait_timeout;
  static constexpr auto params = arguments(
      required_keyword("name_prefix", &EnsureImageArgs::name_prefix),
      required_keyword("binary", &EnsureImageArgs::binary),
      required_keyword("dockerfile", &EnsureImageArgs::dockerfile),
      required_keyword("s3_bucket", &EnsureImageArgs::s3_bucket),
      required_keyword("build_role_arn", &EnsureImageArgs::build_role_arn),
      keyword("context_dir", &EnsureImageArgs::context_dir), keyword("s3_key_prefix", &EnsureImageArgs::s3_key_prefix),
      keyword("size", &EnsureImageArgs::size), keyword("base_image", &EnsureImageArgs::base_image),
      keyword("base_image_version", &EnsureImageArgs::base_image_version),
      keyword("project_dir", &EnsureImageArgs::project_dir), keyword("force", &EnsureImageArgs::force, "False"),
      keyword("repair_guest_identity", &EnsureImageArgs::repair_guest_identity, "False"),
      keyword("tags", &EnsureImageArgs::tags), keyword("wait_timeout", &EnsureImageArgs::wait_timeout));
};

// A path argument as the text the requests carry.
std::optional<std::string> path_text(std::optional<std::filesystem::path>&& path) {
  // Absent stays absent, so a request can tell "no path given" apart from an empty path.
  if (!path) return std::nullopt;
  return std::move(*path).native();
}

// Present (an empty dict included) or absent; keys iterate in byte order either way.
std::map<std::string, std::string, std::less<>> tag_map(std::map<std::string, std::string>&& tags) {
  // The comparator `std::less<>` allows lookups by any string-like key; map keys are const, so the
  // keys are copied while the values are moved.
  return std::map<std::string, std::string, std::less<>>(std::make_move_iterator(tags.begin()),
                                                          std::make_move_iterator(tags.end()));
}

// ---- construction and adoption ----

struct Create {
  // The first argument is unused; the new cell gets `connect_with_port` as its way to reach the
  // service in the region.
  static Operation<core::Result<SandboxHandle>> call(PyObject*, RegionArgs&& a) {
    return app::create_sandbox_cell(&edges::connect_with_port, std::move(a.region));
  }
};

struct Adopt {
  // The parsed record moves into the cell whole, including the optional `port`.
  static Operation<core::Result<SandboxHandle>> call(PyObject*, AdoptArgs&& a) {
    return app::adopt_into_cell(&edges::connect_with_port, std::move(a));
  }
};

struct FromName {
  static Operation<core::Result<SandboxHandle>> call(PyObject*, FromNameArgs&& a) {
    // `port` is passed by value; the registry's shared ownership is moved, not copied.
    return app::adopt_named_into_cell(&edges::connect_with_port, std::move(a.registry), std::move(a.region),
                                      std::move(a.name), a.port);
  }
};

// ---- launch and wait ----

// The record's session, once a launch or a wait has run.
PyObject* session_of_cell(core::Result<SandboxHandle>&& r) {
  // A failure becomes the raised Python exception; a success gives a `Session` over the same cell
  // handle, not a copy of the record.
  if (!r) return raise_error(r.error());
  return session_over(std::move(*r));
}

struct Run {
  // The checks that need no network come first and fail through `core::fail`, before any launch is
  // tried.
  static Checked<core::Result<SandboxHandle>> call(PyObject* self, RunArgs&& a) {
    // The logging combination is judged before the time-out, so it wins when both are wrong.
    auto logging = core::check_logging_options(a.log_group, a.log_stream, a.disable_logging);
    if (!logging) return core::fail(std::move(logging.error()));
    app::RunRequest r;
    r.image_identifier = std::move(a.image_identifier);
    r.image_version = std::move(a.image_version);
    r.execution_role_arn = std::move(a.execution_role_arn);
    r.agent_token = std::move(a.agent_token);
    r.client_token = std::move(a.client_token);
    // The list of pairs becomes the request's `TextMap` only when the keyword was given; otherwise
    // the request keeps its own value.
    if (a.launch_env) r.launch_env = core::json::TextMap(a.launch_env->begin(), a.launch_env->end());
    if (a.egress_network_connectors) r.egress_network_connectors = std::move(*a.egress_network_connectors);
    r.identity = a.identity;
    r.egress = a.egress;
    r.deny_egress = a.deny_egress;
    r.shell = a.shell;
    r.auto_resume = a.auto_resume;
    r.wait = a.wait;
    // Each window overrides the request's default only when given, so None means "use the request
    // default" rather than zero.
    if (a.max_idle_sec) r.max_idle_sec = *a.max_idle_sec;
    if (a.suspended_sec) r.suspended_sec = *a.suspended_sec;
    if (a.max_duration_sec) r.max_duration_sec = *a.max_duration_sec;
    r.token_scope = std::move(a.token_scope);
    r.logging = std::move(*logging);
    // For example, `ready_timeout=None` checks to an empty optional and the request keeps its own
    // timeout; a valid number sets `r.ready_timeout` to the checked span.
    auto ready = checked_seconds(a.ready_timeout);
    if (!ready) return core::fail(std::move(ready.error()));
    if (*ready) r.ready_timeout = **ready;
    // The launch gets its own counted handle to the cell and the fully built request.
    return app::launch_locked(cell_of(self), std::move(r));
  }
  // On success the caller gets the record's session, the same object `wait_until_running` returns.
  static PyObject* convert(core::Result<SandboxHandle>&& r) { return session_of_cell(std::move(r)); }
};

struct WaitUntilRunning {
  static Checked<core::Result<SandboxHandle>> call(PyObject* self, TimeoutArgs&& a) {
    auto timeout = checked_seconds(a.timeout);
    if (!timeout) return core::fail(std::move(timeout.error()));
    // The fallback is read from a default-constructed `RunRequest`, so this wait and `run` share
    // one default and cannot drift apart.
    return app::wait_until_running_locked(cell_of(self), timeout->value_or(app::RunRequest{}.ready_timeout));
  }
  static PyObject* convert(core::Result<SandboxHandle>&& r) { return session_of_cell(std::move(r)); }
};

// ---- image builds ----

// The request of `build_image` and `preflight`; the project's files are still to be read.
app::ImageBuildRequest build_request_of(BuildImageArgs& a) {
  // Takes the arguments by reference and moves the binary and the optional fields out of them;
  // `project_dir` is left untouched, and `project_files` stays unset for the caller to fill.
  auto r = app::ImageBuildRequest::make(a.name, std::move(a.binary.data), a.code_artifact_uri, a.build_role_arn);
  if (a.size) r.size = *a.size;
  if (a.base_image) r.base_image = std::move(*a.base_image);
  if (a.run_hook_timeout) r.run_hook_timeout = *a.run_hook_timeout;
  if (a.build_hook_timeout) r.build_hook_timeout = *a.build_hook_timeout;
  // An empty dict still sets `tags`; only an absent one leaves the request's value.
  if (a.tags) r.tags = tag_map(std::move(*a.tags));
  r.base_image_version = std::move(a.base_image_version);
  r.dockerfile = std::move(a.dockerfile);
  r.log_group = std::move(a.log_group);
  r.log_stream = std::move(a.log_stream);
  r.token_scope = std::move(a.token_scope);
  r.repair_guest_identity = a.repair_guest_identity;
  r.inherit_workdir = a.inherit_workdir;
  return r;
}

// The blocking form runs the build in its own call.
Operation<core::Result<app::Image>> run_inline(Operation<core::Result<app::Image>> build) { return build; }

Operation<core::Result<app::Image>> build_image_op(PyObject* self, BuildImageArgs&& a, app::RunBuild run_build) {
  // The path is taken out of the arguments first, before `build_request_of` moves the rest of them
  // into the request.
  auto project_dir = path_text(std::move(a.project_dir));
  // The build reads the project's files from the local filesystem before it starts; `run_build`
  // decides where the build itself then runs.
  return app::build_image_after_reading(cell_of(self), edges::files::local_build_inputs(), build_request_of(a),
                                        std::move(project_dir), std::move(run_build));
}

struct BuildImage {
  static Operation<core::Result<app::Image>> call(PyObject* self, BuildImageArgs&& a) {
    // The blocking form supplies `run_inline` as the runner.
    return build_image_op(self, std::move(a), &run_inline);
  }
};

// Converts the twin's finished result into a Python object, or raises its error.
PyObject* image_result(core::Result<app::Image>&& r) { return into_py(std::move(r)); }

// The twin's build: from the create on, it is a task of its own that runs to its end
// whatever becomes of the twin.
std::unique_ptr<TwinTask> build_image_twin(PyObject* self, BuildImageArgs&& a) {
  // `run_apart` is passed as the runner in place of `run_inline`, and `image_result` converts the
  // result once the build is finished.
  return spawn_twin(build_image_op(self, std::move(a), &run_apart<core::Result<app::Image>>), &image_result);
}

// The project's files are read on the calling thread.
PyObject* preflight_body(PyObject* self, BuildImageArgs&& a) {
  // The same request that `build_image` makes, so that the same checks apply to it.
  auto r = build_request_of(a);
  auto project = edges::files::detect_ecosystem(path_text(std::move(a.project_dir)));
  if (!project) return raise_error(project.error());
  r.project_files = std::move(*project);
  // The record's lock is held only while the request is checked against the record's client; `r`
  // is captured by reference and is not changed.
  auto checked = under_lock(self, [&r](const app::Sandbox& rec) { return app::validate_image_build(r, *rec.client); });
  if (!checked) return raise_error(checked.error());
  // Returning None means every check passed; nothing has been sent or uploaded.
  return none();
}

PyObject* build_artifact_body(PyObject* self, BuildArtifactArgs&& a) {
  // Only the fields that shape the artifact are set; size, tags and logging are not used to pack
  // it.
  auto r = app::ImageBuildRequest::make(a.name, std::move(a.binary.data), a.code_artifact_uri, a.build_role_arn);
  if (a.base_image) r.base_image = std::move(*a.base_image);
  r.dockerfile = std::move(a.dockerfile);
  r.inherit_workdir = a.inherit_workdir;
  auto project = edges::files::detect_ecosystem(path_text(std::move(a.project_dir)));
  if (!project) return raise_error(project.error());
  r.project_files = std::move(*project);
  // Only the port is read under the lock, so the packing on the next line runs with the lock
  // already free.
  const std::uint16_t port = under_lock(self, [](const app::Sandbox& rec) { return rec.client->agent_port; });
  auto zip = app::pack_build_artifact(port, r);
  if (!zip) return raise_error(zip.error());
  // The zip's bytes are copied into a new Python bytes object of exactly the zip's length.
  return PyBytes_FromStringAndSize(zip->data(), static_cast<Py_ssize_t>(zip->size()));
}

struct ManagedBaseVersions {
  static Operation<core::Result<std::vector<app::ManagedRozuzedImageVersionWire>>> call(PyObject* self,
                                                                                      BaseArnArgs&& a) {
    // The ARN is passed unchanged; a bare name is refused in the app layer, as the docstring says.
    return app::managed_base_versions(cell_of(self), std::move(a.base_image_arn));
  }
};

struct EnsureImage {
  // Unlike `build_image`, the whole request is built inline here, and a bad `wait_timeout` fails
  // before anything is sent.
  static Checked<core::Result<app::EnsuredImage>> call(PyObject* self, EnsureImageArgs&& a) {
    app::EnsureImageRequest r;
    r.name_prefix = std::move(a.name_prefix);
    r.binary = std::move(a.binary.data);
    r.dockerfile = std::move(a.dockerfile);
    r.s3_bucket = std::move(a.s3_bucket);
    r.build_role_arn = std::move(a.build_role_arn);
    r.s3_key_prefix = std::move(a.s3_key_prefix);
    r.base_image = std::move(a.base_image);
    r.base_image_version = std::move(a.base_image_version);
    r.force = a.force;
    r.repair_guest_identity = a.repair_guest_identity;
    if (a.size) r.size = *a.size;
    if (a.tags) r.tags = tag_map(std::move(*a.tags));
    auto wait_timeout = checked_seconds(a.wait_timeout);
    if (!wait_timeout) return core::fail(std::move(wait_timeout.error()));
    // The optional is kept as it is, so an absent `wait_timeout` lets the request apply its own
    // default.
    r.wait_timeout = *wait_timeout;
    // Both directories travel as text, and either one may be absent.
    app::EnsureSources sources{path_text(std::move(a.context_dir)), path_text(std::move(a.project_dir))};
    // The ensure reads from the local filesystem through `local_build_inputs`, just as
    // `build_image` does.
    return app::ensure_image(cell_of(self), edges::files::local_build_inputs(), std::move(r), std::move(sources));
  }
};

// ---- suspend and resume ----

struct Suspend {
  static Operation<core::Result<std::string>> call(PyObject* self, NoArgs&&) {
    // The result is the state the suspend ended in, given as text.
    return app::suspend_locked(cell_of(self));
  }
};

struct Resume {
  static Operation<core::Result<SandboxHandle>> call(PyObject* self, NoArgs&&) {
    // Like `run`, a successful resume is converted into the record's session.
    return app::resume_locked(cell_of(self));
  }
  static PyObject* convert(core::Result<SandboxHandle>&& r) { return session_of_cell(std::move(r)); }
};

// ---- teardown ----

struct Terminate {
  // Only the check of the options can raise; `app::teardown` answers a report rather than a
  // `Result`, so failures during the teardown become lines of that report.
  static Checked<app::TeardownReport> call(PyObject* self, TeardownArgs&& a) {
    auto options = teardown_options(a);
    if (!options) return core::fail(std::move(options.error()));
    return app::teardown(cell_of(self), std::move(*options));
  }
};

// `exit_blocking` is given the cell handle and produces the return value of `__exit__`.
PyObject* exit_body(PyObject* self, ContextExitArgs&&) { return exit_blocking(cell_of(self)); }

// The awaited exit runs as a twin task over the cell.
std::unique_ptr<TwinTask> aexit_start(PyObject* self, ContextExitArgs&&) { return exit_twin(cell_of(self)); }

// ---- detach, properties and repr ----

PyObject* detach_body(PyObject* self) {
  // The lambda takes the record by mutable reference because `detach` changes it; the `Detached`
  // value is copied out, and the Python object is made after the lock is released.
  auto detached = under_lock(self, [](app::Sandbox& r) { return r.detach(); });
  if (!detached) return raise_error(detached.error());
  return make_object<DetachedClass>(std::move(*detached));
}

// `Field` is a plain function over the record, so each property is one instantiation of this
// template. For example, `bootstrap_count_of` copies a `uint32_t` out under the lock, and `to_py`
// turns it into an int once the lock is free.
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
// Stays None until the record holds a launched VM; the id string is copied.
std::optional<std::string> rozuzed_id_of(const app::Sandbox& r) {
  return r.launched_vm ? std::optional<std::string>(r.launched_vm->id) : std::nullopt;
}
std::optional<std::string> endpoint_of(const app::Sandbox& r) {
  return r.launched_vm ? std::optional<std::string>(r.launched_vm->endpoint) : std::nullopt;
}
std::optional<std::string> launch_image_arn_of(const app::Sandbox& r) { return r.launch_image_arn; }
// None either before launch or when the VM carries no reason, so the two cases cannot be told
// apart from Python.
std::optional<std::string> state_reason_of(const app::Sandbox& r) {
  return r.launched_vm ? r.launched_vm->state_reason : std::nullopt;
}
// The window is converted to float seconds; a record without a window gives None.
std::optional<double> suspended_window_of(const app::Sandbox& r) {
  return r.suspended_window ? std::optional<double>(r.suspended_window->as_seconds()) : std::nullopt;
}

PyObject* tunnel_identity_body(PyObject* self) {
  // The identity is copied out under the lock, then converted to Python outside it.
  auto identity = under_lock(self, [](const app::Sandbox& r) { return r.tunnel_identity; });
  return identity ? tunnel_identity_into_py(*identity) : none();
}

PyObject* image_body(PyObject* self) {
  // The image is copied out and then moved into a new Python `Image`, so changing that object
  // never touches the record.
  auto image = under_lock(self, [](const app::Sandbox& r) { return r.image; });
  return image ? image_into_py(std::move(*image)) : none();
}

PyObject* session_body(PyObject* self) {
  // Only whether a session exists is read under the lock; the `Session` object wraps a counted
  // handle to the cell, not a copy of the session.
  const bool live = under_lock(self, [](const app::Sandbox& r) { return r.session.has_value(); });
  return live ? session_over(cell_of(self)) : none();
}

// Under the lock as every read (one try first, so an idle read costs one try); held for good by
// an operation of the parent (a child of fork()), the lifecycle as last published.
PyObject* lifecycle_body(PyObject* self) {
  const SandboxHandle& cell = value_of<SandboxClass>(self);
  core::MutexGuard guard = lock_blocking_unless_held_across_fork(cell->mutex());
  // An empty guard means the lock is held across fork; the value last published through
  // `lifecycle_watch` is answered instead of the record, with no wait.
  if (!guard) return to_py(state_name(cell->lifecycle_watch().get()));
  std::string name = lifecycle_of(cell->record());
  // Released before `to_py` runs, so no Python object is created while the cell's lock is held.
  guard.unlock();
  return to_py(name);
}

PyObject* sandbox_repr(PyObject* self) {
  // Checked before any lock is taken, so a repr in a forked child never waits on a lock that only
  // a parent's operation holds.
  if (auto held = held_by_parent_repr(value_of<SandboxClass>(self))) return to_py("Sandbox(" + *held + ")");
  // The text has the shape `Sandbox(lifecycle=..., rozuzed_id=Some(...) or None,
  // bootstrap_count=N)`, built in full under the lock.
  auto text = under_lock(self, [](const app::Sandbox& r) {
    return "Sandbox(lifecycle=" + core::quoted(core::rorozod_utate::name(r.lifecycle)) + ", rozuzed_id=" +
           (r.launched_vm ? "Some(" + core::quoted(r.launched_vm->id) + ")" : std::string("None")) +
           ", bootstrap_count=" + std::to_string(r.bootstrap_count) + ")";
  });
  return to_py(text);
}

// ---- the surface ----

constexpr OnCancel kAbort = OnCancel::abort;
// `kAbort` stops an operation when it is cancelled; `kToEnd` lets it finish, as each entry's
// cancel text says.
constexpr OnCancel kToEnd = OnCancel::run_to_end;

// Each entry binds one Python name to a body or an operation struct along with its docstring.
// `networked` entries also carry a cancel policy and a second text that describes cancelling, and
// `.as_static()` makes `adopt` and `from_name` callable on the class itself.
constexpr Member kSandboxSurface[] = {
    constructor<Create, SandboxClass, RegionArgs>(
        "One RozuzED's whole life.\n\n"
        "Launch one VM with `run`, hand out `Session`s on it, freeze and thaw it with `suspend` and `resume`, "
        "hand it to another process with `detach`, and end it with `terminate` (or a `with` block). Every "
        "lifecycle call holds this sandbox's lock for its whole run, so transitions never overlap and a property "
        "read waits for the one in flight."),
    getter<lifecycle_body>(
        "lifecycle", "PENDING, RUNNING, SUSPENDING, SUSPENDED, TERMINATING or TERMINATED; PENDING before a launch."),
    getter<record_getter<token_installed_of>>(
        "token_installed", "Whether the agent token was installed (STATE-2): set when the VM reports RUNNING."),
    getter<record_getter<image_exists_of>>("image_exists", "Whether an image is recorded as existing (STATE-1)."),
    getter<record_getter<was_terminated_of>>(
        "was_terminated", "Whether this VM was ever terminated (STATE-11), accepted or not."),
    getter<record_getter<bootstrap_count_of>>(
        "bootstrap_count", "How many times the agent token was installed; never above one (STATE-3)."),
    networked<Adopt, AdoptArgs>("adopt", kAbort,
                     "A sandbox for a VM another process launched, after one `GetRozuzed`: its lifecycle is the "
                     "state the service reports. `endpoint` must be the one the service reports, `agent_token` the "
                     "one the VM was launched with; `port` is the daemon port (9000 when None).",
                     "Cancelling it leaves nothing behind.")
        .as_static(),
    networked<FromName, FromNameArgs>("from_name", kAbort,
                        "`adopt` of the VM `registry` holds under `name`, which must have been registered in "
                        "`region`; the record's tunnel identity comes with it.",
                        "Cancelling it leaves nothing behind.")
        .as_static(),
    getter<record_getter<adopted_of>>("adopted", "Whether `adopt` built this sandbox rather than its own launch."),
    method<detach_body>("detach",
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
    networked<Run, RunArgs>("run", kToEnd,
                   "Launches this sandbox's one VM and, with `wait`, waits until it runs and its daemon answers. "
                   "Without `wait` it returns once `RunRozuzed` is accepted, PENDING; `wait_until_running` finishes "
                   "the launch.",
                   "Cancelling it leaves the launch running to its end: a VM it starts is still this sandbox's to "
                   "terminate."),
    networked<WaitUntilRunning, TimeoutArgs>("wait_until_running", kAbort,
                                "Finishes a launch made with `wait=False`: polls until RUNNING (`timeout` seconds, "
                                "300 when None), then waits for the daemon.",
                                "Cancelling it stops the wait; the VM keeps starting and a later call picks it up."),
    networked<BuildImage, BuildImageArgs>(
        "build_image", kAbort,
        "Builds an image from a code artifact already uploaded to `code_artifact_uri`: one `CreateRozuzedImage`, "
        "then the wait until the image is usable (at most 2700 s). This sandbox records the image, so `run` "
        "without an image identifier launches it. `log_stream` is a prefix: each build appends \"/\" and 16 hex "
        "digits, and `Image.log_stream` names the exact stream.",
        "Cancelling it while the project's files are read sends nothing; once the create is on its way the "
        "build runs to its end, and the image is still recorded here.")
        .with_twin(&twin_with_args<build_image_twin>),
    networked<EnsureImage, EnsureImageArgs>(
        "ensure_image", kToEnd,
        "Builds or reuses the image named `<name_prefix>-<hash12>` after its content (the executable, the "
        "Dockerfile, the build context, the base image and version, the size, the project's pair and "
        "`repair_guest_identity`): a ready image is reused; a running build is waited out; a failed one (or any, "
        "with `force`) is deleted and rebuilt; an absent one has its artifact uploaded to "
        "`s3://<s3_bucket>/<s3_key_prefix>/<name>/artifact.zip`, then is created and waited for (`wait_timeout` "
        "seconds, 2700 when None).",
        "Cancelling it leaves the ensure running to its end; the image is still recorded here."),
    method<preflight_body, BuildImageArgs>(
        "preflight",
        "Runs every local check `build_image` runs, with the same keywords, and raises the refusal it would raise; "
        "None when all pass. No call is made and nothing is uploaded."),
    method<build_artifact_body, BuildArtifactArgs>(
        "build_artifact",
        "The code artifact `build_image` expects at `code_artifact_uri`, as zip bytes: the Dockerfile (the default "
        "one for the base image when None, written for this sandbox's daemon port), `redave` (mode 0755), then the "
        "project's manifest and lockfile. Nothing is uploaded."),
    networked<ManagedBaseVersions, BaseArnArgs>(
        "managed_base_versions", kAbort,
        "Every version of the managed base whose full ARN is `base_image_arn` (such as "
        "arn:aws:lambda:us-east-1:aws:rozuzed-image:al2023-1), every page merged: the values `base_image_version` "
        "takes. A bare name is refused.",
        "Cancelling it stops the listing; a request already sent may still complete at the service."),
    networked<Suspend>("suspend", kToEnd,
                       "Suspends the RUNNING VM and waits for it: \"SUSPENDED\", or \"TERMINATED\" when it died "
                       "meanwhile.",
                       "Cancelling it leaves the suspend running to its end."),
    networked<Resume>("resume", kToEnd,
                      "Resumes the SUSPENDED VM (a RUNNING handle is checked with the service first), waits until "
                      "it runs, and points the live session at its endpoint with a fresh proxy token.",
                      "Cancelling it leaves the resume running to its end."),
    networked<Terminate, TeardownArgs>("terminate", kToEnd,
                         "Ends the VM, then (when asked) deletes the image and names the build log group. Never "
                         "raises for a failure: each is a line of the returned `TeardownReport`. "
                         "`wait_for_terminated` is a bool (True waits 300 s) or seconds.",
                         "Cancelling it leaves the teardown running to its end."),
    method<enter_self>("__enter__", "The sandbox itself."),
    method<exit_body, ContextExitArgs>("__exit__",
                      "Tears the sandbox down with the default options and returns False, so an exception of the "
                      "block goes on unchanged. Call `terminate` to read the report."),
    awaitable_only<aenter_self>("__aenter__", kAbort, "The sandbox itself, awaited."),
    awaitable_only<aexit_start>("__aexit__", kToEnd,
                   "`__exit__`, awaited; cancelling it leaves the teardown running to its end."),
    type_slot<unary_entry<sandbox_repr>>(Py_tp_repr),
};

// ---- Detached ----

const app::Detached& detached(PyObject* self) { return value_of<DetachedClass>(self); }

// Each getter converts a field of the stored `Detached` value, which nothing here modifies after
// construction.
PyObject* detached_id(PyObject* self) { return to_py(detached(self).rozuzed_id); }
PyObject* detached_endpoint(PyObject* self) { return to_py(detached(self).endpoint); }
PyObject* detached_token(PyObject* self) { return to_py(detached(self).agent_token); }
PyObject* detached_region(PyObject* self) { return region_into_py(detached(self).region); }
PyObject* detached_port(PyObject* self) { return to_py(detached(self).port); }
// The region is stored as its name, and unlike the repr this dict includes the agent token.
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
// Every field appears except the agent token, which is always shown as `<redacted>`.
PyObject* detached_repr(PyObject* self) {
  const auto& d = detached(self);
  return to_py("Detached(rozuzed_id=" + core::quoted(d.rozuzed_id) + ", endpoint=" + core::quoted(d.endpoint) +
               ", region=" + core::quoted(d.region.name()) + ", port=" + std::to_string(d.port) +
               ", agent_token=<redacted>)");
}

// A read-only record: no entry sets a value, and the only method is `to_dict`.
constexpr Member kDetachedSurface[] = {
    class_doc("What another process needs to adopt a VM handed off by `Sandbox.detach()`."),
    type_slot<unary_entry<detached_repr>>(Py_tp_repr),
    method<detached_to_dict>("to_dict",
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

// Each getter converts a field of the stored report; `leaked` is computed by calling the report's
// own `leaked()`.
PyObject* report_undeleted(PyObject* self) { return to_py(report(self).undeleted); }
PyObject* report_accepted(PyObject* self) { return to_py(report(self).terminate_accepted); }
PyObject* report_image_deleted(PyObject* self) { return to_py(report(self).image_deleted); }
PyObject* report_lifecycle(PyObject* self) { return to_py(state_name(report(self).lifecycle)); }
PyObject* report_failures(PyObject* self) { return to_py(report(self).failures); }
PyObject* report_leaked(PyObject* self) { return to_py(report(self).leaked()); }
// The keys are camelCase, unlike the snake_case property names, and `lifecycle` is given as its
// state name.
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
// Booleans are written as lowercase `true`/`false`, and each undeleted identifier is quoted by
// `core::quoted`.
PyObject* report_repr(PyObject* self) {
  const auto& r = report(self);
  std::string undeleted;
  // The separator goes only between items, so an empty list prints as `undeleted=[]` and one item
  // prints with no comma.
  for (const auto& u : r.undeleted) undeleted += (undeleted.empty() ? "" : ", ") + core::quoted(u);
  return to_py(std::string("TeardownReport(terminate_accepted=") + (r.terminate_accepted ? "true" : "false") +
               ", leaked=" + (r.leaked() ? "true" : "false") + ", undeleted=[" + undeleted + "])");
}

// All members are getters plus `to_dict` and repr, so the report cannot be changed from Python.
constexpr Member kReportSurface[] = {
    class_doc("What a teardown did, and what it left behind."),
    type_slot<unary_entry<report_repr>>(Py_tp_repr),
    method<report_to_dict>("to_dict",
                           "A new dict: terminateAccepted, imageDeleted, lifecycle, undeleted, failures, leaked."),
    getter<report_undeleted>("undeleted", "Identifiers of everything asked to be deleted that still exists."),
    getter<report_accepted>("terminate_accepted", "Whether `TerminateRozuzed` was accepted."),
    getter<report_image_deleted>("image_deleted", "Whether the image is gone; None when deletion was not asked for."),
    getter<report_lifecycle>("lifecycle", "The lifecycle state the sandbox ended in."),
    getter<report_failures>("failures", "Every failure the teardown swallowed, in the order it met them."),
    getter<report_leaked>("leaked", "True exactly when `undeleted` is not empty."),
};

}  // namespace

// The `Adl` parameter is unused here; the overload is chosen by its first argument, which is moved
// into a new `Sandbox` object.
PyObject* into_py(app::SandboxHandle&& cell, Adl) { return make_object<SandboxClass>(std::move(cell)); }

// Answers empty unless the cell's mutex is held across fork; in that case the published lifecycle
// is used, so no lock is ever taken.
std::optional<std::string> held_by_parent_repr(const app::SandboxHandle& cell) {
  if (!cell->mutex().held_across_fork()) return std::nullopt;
  return "lifecycle=" + core::quoted(core::rorozod_utate::name(cell->lifecycle_watch().get())) +
         ", <held by an operation of the parent process since fork()>";
}
// Moves the report into a new `TeardownReport` Python object.
PyObject* into_py(app::TeardownReport&& report, Adl) { return make_object<TeardownReportClass>(std::move(report)); }

// The function-local static is built once, on the first call, and sized for an instance that holds
// the cell handle.
const ClassSpec& SandboxClass::spec() {
  static const ClassSpec s = class_spec<kSandboxSurface>("tarnwick.Sandbox", sizeof(Instance<SandboxHandle>),
                                                         dealloc_entry<SandboxClass>);
  return s;
}

// Built the same way as `SandboxClass::spec`, but sized for a stored `Detached` value.
const ClassSpec& DetachedClass::spec() {
  static const ClassSpec s = class_spec<kDetachedSurface>("tarnwick.Detached", sizeof(Instance<app::Detached>),
                                                          dealloc_entry<DetachedClass>);
  return s;
}

// Built the same way, but sized for a stored `TeardownReport` value.
const ClassSpec& TeardownReportClass::spec() {
  static const ClassSpec s = class_spec<kReportSurface>(
      "tarnwick.TeardownReport", sizeof(Instance<app::TeardownReport>), dealloc_entry<TeardownReportClass>);
  return s;
}

}  // namespace tarnwick::python
