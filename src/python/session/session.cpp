/*
 * Defines the Python `Session` type over an `app::SessionHolder`, which holds either an owned
 * `Session` or a `SandboxHandle` whose record holds the live session. Getters, `repr` and `exec()`
 * resolve the live session at once through `live_now`, taking the sandbox lock when the holder is
 * sandbox-held. Each networked operation instead gives `app::with_live_session` its own copy of
 * the holder, together with the app function and its parsed arguments. Arguments arrive as `*Args`
 * structs filled from their `params` tables. `Checked` calls validate them and can fail before any
 * session is reached, and a `convert` step, where present, turns the result into a Python object.
 */
#include "python/session/session.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/sandbox/cell_calls.hpp"
#include "app/sandbox/held_connect.hpp"
#include "app/sandbox/held_keepalive.hpp"
#include "app/session/exec.hpp"
#include "app/session/files.hpp"
#include "app/session/health.hpp"
#include "app/session/session_guest_calls.hpp"
#include "app/session/split.hpp"
#include "edges/daemon/build_default.hpp"
#include "edges/sandbox/adopt.hpp"
#include "edges/workspace/fs_workspace.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/debug_text.hpp"
#include "python/binding/durations.hpp"
#include "python/binding/exceptions.hpp"
#include "python/binding/surface.hpp"
#include "python/sandbox/region.hpp"
#include "python/serving/serve_start.hpp"
#include "python/serving/tunnel_identity.hpp"
#include "python/session/completion.hpp"
#include "python/session/exec_args.hpp"
#include "python/session/exec_handle.hpp"
#include "python/session/exec_values.hpp"
#include "python/session/health_values.hpp"
#include "python/session/keepalive.hpp"
#include "python/session/process.hpp"
#include "python/session/transfer_values.hpp"

namespace tarnwick::python {

// Defined here once; `SessionClass::spec` below builds the type from `kSurface`.
TypeCell SessionClass::cell;

namespace {

// Every operation starts from its own copy of the holder, never from the object.
app::SessionHolder holder_of(PyObject* self) { return value_of<SessionClass>(self); }

// The live session for a plain call: an owned one at once; a sandbox-held one read under the
// sandbox lock (waited for without the interpreter lock), copied, and the lock released
// before anything is built. The refusal is raised (nothing answered) when the record holds
// no session.
std::optional<app::Session> live_now(PyObject* self, bool raise_refusal = true) {
  // Read in place rather than copied: only the owned `Session`, or the live session taken from the
  // record, is copied out.
  const app::SessionHolder& holder = value_of<SessionClass>(self);
  // An owned session needs no lock and is never refused.
  if (const auto* owned = std::get_if<app::Session>(&holder.held)) return *owned;
  // Any holder that does not own a `Session` is read here as a `SandboxHandle` through `std::get`.
  const app::SandboxHandle& cell = std::get<app::SandboxHandle>(holder.held);
  core::MutexGuard guard = lock_blocking(cell->mutex(), app::held_by_parent);
  // The record is read while `guard` holds the sandbox mutex, so `require_live_session` sees a
  // record no other operation is changing.
  auto live = app::require_live_session(cell->record());
  // Released before the refusal is raised or the copy returned, so no Python object is made while
  // the sandbox lock is held.
  guard.unlock();
  if (!live) {
    // `repr` passes `false` so it can show a terminated sandbox as text. Its caller then gets
    // `nullopt` with no Python error set.
    if (raise_refusal) raise_error(live.error());
    return std::nullopt;
  }
  return std::move(*live);
}

// Names indexed by the session's egress posture number. `egress_posture_body` reads any number
// past the end as index 1, "unsealed".
constexpr std::array<std::string_view, 4> kPostures = {"open", "unsealed", "best-effort", "sealed"};

// ---- getters, repr, exec ----

PyObject* endpoint_body(PyObject* self) {
  // Each getter resolves the live session afresh. A sandbox terminated after the object was made
  // raises its refusal here, and `nullptr` passes that error on.
  auto s = live_now(self);
  return s ? to_py(s->endpoint()) : nullptr;
}

PyObject* port_body(PyObject* self) {
  auto s = live_now(self);
  return s ? to_py(s->port()) : nullptr;
}

PyObject* agent_token_body(PyObject* self) {
  auto s = live_now(self);
  return s ? to_py(s->agent_token()) : nullptr;
}

PyObject* egress_posture_body(PyObject* self) {
  auto s = live_now(self);
  if (!s) return nullptr;
  // The index is bounds-checked before `.at`, so `.at` cannot throw. A posture of 7, for example,
  // fails the check, becomes 1 and answers "unsealed".
  return to_py(kPostures.at(s->egress_posture() < kPostures.size() ? s->egress_posture() : 1));
}

PyObject* proxy_mint_count_body(PyObject* self) {
  auto s = live_now(self);
  return s ? to_py(s->proxy_mint_count()) : nullptr;
}

PyObject* repr_body(PyObject* self) {
  const app::SessionHolder& holder = value_of<SessionClass>(self);
  // Checked before `live_now`. In a child of fork() whose sandbox mutex is held by a parent
  // operation, `repr` answers fixed text rather than trying to take that lock.
  if (const auto* cell = std::get_if<app::SandboxHandle>(&holder.held); cell && (*cell)->mutex().held_across_fork()) {
    return to_py("Session(<its sandbox is held by an operation of the parent process since fork()>)");
  }
  // `false`: a terminated sandbox is shown as text below instead of raising from `repr`.
  auto s = live_now(self, false);
  if (!s) return to_py("Session(<no live session: the sandbox was terminated>)");
  // Only the endpoint and port are shown; `agent_token` is kept out, as its getter's docstring
  // says.
  return to_py(fmt::format("Session(endpoint={}, port={})", debug::text(s->endpoint()), s->port()));
}

struct ExecIdArgs {
  std::string exec_id;
  static constexpr auto params = arguments(required("exec_id", &ExecIdArgs::exec_id));
};

PyObject* exec_body(PyObject* self, ExecIdArgs&& a) {
  auto s = live_now(self);
  if (!s) return nullptr;
  // The handle gets the given id and the live session's transport. No request is made here, so an
  // id the daemon does not know surfaces only at the handle's first poll.
  return exec_handle_into_py(app::ExecHandle{std::move(a.exec_id), s->transport()});
}

// ---- constructors ----

struct DirectArgs {
  std::string endpoint;
  std::string agent_token;
  static constexpr auto params =
      arguments(required("endpoint", &DirectArgs::endpoint), required("agent_token", &DirectArgs::agent_token));
};

// No request, nothing validated: a bad endpoint surfaces at the first request.
PyObject* direct_body(PyObject*, DirectArgs&& a) {
  // `build_default` can still fail before any request, and that error is raised unchanged.
  auto session = edges::build_default(app::SessionBuilder(std::move(a.endpoint), std::move(a.agent_token)));
  if (!session) return raise_error(session.error());
  // The holder owns this `Session`, so `live_now` later answers it without any lock.
  return session_into_py(app::SessionHolder{std::move(*session)});
}

struct AttachArgs {
  // A default is needed because the struct exists before parsing. `region` is required, so a call
  // that parses overwrites it.
  core::Region region = core::Region::unlisted("");
  std::string rozuzed_id;
  std::string endpoint;
  std::string agent_token;
  // Passed into the `AdoptionRecord` as is, empty when not given.
  std::optional<std::uint16_t> port;
  std::optional<double> request_timeout;
  static constexpr auto params =
      arguments(required("region", &AttachArgs::region), required("rozuzed_id", &AttachArgs::rozuzed_id),
                required("endpoint", &AttachArgs::endpoint), required("agent_token", &AttachArgs::agent_token),
                keyword("port", &AttachArgs::port), keyword("request_timeout", &AttachArgs::request_timeout));
};

struct Attach {
  // The zero refusal comes first there, before any credential is read.
  static Checked<core::Result<app::Session>> call(PyObject*, AttachArgs&& a) {
    // An absent `request_timeout` yields an empty optional rather than a failure. `*timeout` is
    // that checked optional, passed on to `attach_session`.
    auto timeout = checked_seconds(a.request_timeout);
    if (!timeout) return core::fail(std::move(timeout.error()));
    app::AdoptionRecord record{std::move(a.region), std::move(a.rozuzed_id), std::move(a.endpoint),
                              std::move(a.agent_token), a.port};
    // The connection and build functions are passed in as pointers, so `attach_session` reaches
    // the network and builds the session only through them.
    return app::attach_session(&edges::connect_with_port, &edges::build_default, std::move(record), *timeout);
  }
  static PyObject* convert(core::Result<app::Session>&& r) {
    if (!r) return raise_error(r.error());
    // A session made by `attach` is owned, not sandbox-held, so it shares no sandbox lock.
    return session_into_py(app::SessionHolder{std::move(*r)});
  }
};

// ---- daemon operations ----

struct RunArgs {
  Command command;
  ExecKeywords exec;
  // `group` pulls the `ExecKeywords` fields into this call's keyword arguments, the same group
  // `spawn` and `run_sync` use.
  static constexpr auto params = arguments(required("command", &RunArgs::command), group(&RunArgs::exec));
};

struct Run {
  static Operation<core::Result<app::ExecHandle>> call(PyObject* self, RunArgs&& a) {
    // The request is built from the command and keywords before the session is resolved.
    // `with_live_session` gets a holder copy and `start_exec` as the function to run with the live
    // session.
    return app::with_live_session(holder_of(self), &app::start_exec, exec_request(a.command, std::move(a.exec)));
  }
};

struct SpawnArgs {
  Command command;
  ExecKeywords exec;
  StreamKeywords stream;
  static constexpr auto params =
      arguments(required("command", &SpawnArgs::command), group(&SpawnArgs::exec), group(&SpawnArgs::stream));
};

struct Spawn {
  static Checked<core::Result<app::SplitStart>> call(PyObject* self, SpawnArgs&& a) {
    // Built before the stream keywords are checked, so a refused keyword discards it unsent.
    core::ExecOptions request = exec_request(a.command, std::move(a.exec));
    const StreamKeywords& k = a.stream;
    // Validates all five stream keywords before the session is touched. A refusal fails the call
    // with nothing started.
    auto settings = app::split_settings(k.offset, k.reconnect, k.max_reconnects, k.idle_timeout, k.gap_policy);
    if (!settings) return core::fail(std::move(settings.error()));
    // The two parts of the checked settings go to `start_for_split` in order. They come back
    // inside the `SplitStart` that `convert` reads.
    return app::with_live_session(holder_of(self), &app::start_for_split, std::move(request), settings->first,
                                  settings->second);
  }
  // The process (and its split task) is built only once the start answered, here.
  static PyObject* convert(core::Result<app::SplitStart>&& r) {
    if (!r) return raise_error(r.error());
    // The split task starts with the options and policy that came back with the start, not re-read
    // keywords.
    return spawn_exec_process(std::move(r->exec), r->options, r->policy);
  }
};

struct RunSyncArgs {
  Command command;
  // A plain double defaulting to 300 seconds, so unlike `ExecProcess.wait` there is no None case
  // to map.
  double timeout = 300.0;
  ExecKeywords exec;
  static constexpr auto params = arguments(required("command", &RunSyncArgs::command),
                                           keyword("timeout", &RunSyncArgs::timeout, "..."), group(&RunSyncArgs::exec));
};

struct RunSync {
  static Checked<core::Result<app::ExecResult>> call(PyObject* self, RunSyncArgs&& a) {
    // The id is minted before the wait is checked; a refused wait discards both unsent.
    core::ExecOptions request = exec_request(a.command, std::move(a.exec));
    auto timeout = checked_seconds(a.timeout);
    if (!timeout) return core::fail(std::move(timeout.error()));
    // The checked timeout is the client's wait. The daemon's own deadline travels inside
    // `request`.
    return app::with_live_session(holder_of(self), &app::run_sync, std::move(request), *timeout);
  }
};

struct Kill {
  static Operation<core::Result<bool>> call(PyObject* self, ExecIdArgs&& a) {
    // Unlike `ExecProcess.kill`, this reaches the exec through the session, by its id as text.
    return app::with_live_session(holder_of(self), &app::kill_in_session, std::move(a.exec_id));
  }
};

struct Procs {
  static Operation<core::Result<std::vector<app::ProcGroup>>> call(PyObject* self, NoArgs&&) {
    // Takes no arguments beyond the live session.
    return app::with_live_session(holder_of(self), &app::list_procs);
  }
};

// ---- health, readiness and keepalive ----

struct HealthRead {
  static Operation<core::Result<app::HealthReport>> call(PyObject* self, NoArgs&&) {
    return app::with_live_session(holder_of(self), &app::health_report);
  }
};

struct ReadyArgs {
  // 120 seconds unless given, checked like every other timeout before the session is reached.
  double timeout = 120.0;
  static constexpr auto params = arguments(optional("timeout", &ReadyArgs::timeout, "..."));
};

struct WaitUntilReady {
  static Checked<core::Result<app::HealthReport>> call(PyObject* self, ReadyArgs&& a) {
    auto timeout = checked_seconds(a.timeout);
    if (!timeout) return core::fail(std::move(timeout.error()));
    // Only a timeout that passed `checked_seconds` reaches `ready_report`.
    return app::with_live_session(holder_of(self), &app::ready_report, *timeout);
  }
};

// Inherits the request's fields, so the parsed arguments already form an `app::KeepAwakeRequest`
// and move into `start_keep_awake` whole.
struct KeepAwakeArgs : app::KeepAwakeRequest {
  static constexpr auto params =
      arguments(optional("interval", &KeepAwakeArgs::interval, "None"),
                keyword("while_busy", &KeepAwakeArgs::while_busy, "False"),
                keyword("max_duration", &KeepAwakeArgs::max_duration, "None"),
                keyword("idle_window", &KeepAwakeArgs::idle_window, "None"),
                keyword("tolerated_errors", &KeepAwakeArgs::tolerated_errors, "None"));
};

// Answers the handle at once: the loop runs detached on the shared runtime.
PyObject* keep_awake_body(PyObject* self, KeepAwakeArgs&& a) {
  // `block_on_shared_runtime` waits only for the start. `spawn_detached` is passed in so
  // `start_keep_awake` can leave the loop running on the shared runtime, and `holder_of` gives it
  // a holder copy of its own.
  auto started = block_on_shared_runtime(app::start_keep_awake(holder_of(self), std::move(a), &spawn_detached));
  if (!started) return raise_error(started.error());
  // A handle that cannot be made is dropped here, and its drop stops the loop.
  return keep_awake_into_py(std::move(*started));
}

// ---- file transfer ----

PyObject* bytes_of(const std::string& data) {
  // The size is passed, so embedded zero bytes are kept. A null return means Python already has
  // the error set.
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

struct UploadFileArgs {
  std::string path;
  // `data` is the `bytes` argument as `core::SharedBytes`, moved on to `upload_file`.
  core::SharedBytes data;
  // Kept as text so the daemon reads "0755" as written. An absent mode stays empty.
  std::optional<std::string> mode;
  static constexpr auto params = arguments(required("path", &UploadFileArgs::path), required("data", &UploadFileArgs::data),
                                           keyword("mode", &UploadFileArgs::mode, "None"));
};

struct UploadFile {
  static Operation<core::Result<void>> call(PyObject* self, UploadFileArgs&& a) {
    return app::with_live_session(holder_of(self), &app::upload_file, std::move(a.path), std::move(a.data),
                                  std::move(a.mode));
  }
};

struct UploadTarArgs {
  std::string remote;
  core::SharedBytes archive;
  static constexpr auto params =
      arguments(required("remote", &UploadTarArgs::remote), required("archive", &UploadTarArgs::archive));
};

struct UploadTar {
  static Operation<core::Result<void>> call(PyObject* self, UploadTarArgs&& a) {
    return app::with_live_session(holder_of(self), &app::upload_tar, std::move(a.remote), std::move(a.archive));
  }
};

struct DownloadFileArgs {
  std::string path;
  // Both bounds are optional and 1-based. Neither is checked here; the daemon does the slicing.
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
  static constexpr auto params = arguments(required("path", &DownloadFileArgs::path),
                                           keyword("start_line", &DownloadFileArgs::start_line, "None"),
                                           keyword("end_line", &DownloadFileArgs::end_line, "None"));
};

// The file's bytes, never text.
struct DownloadFile {
  static Operation<core::Result<std::string>> call(PyObject* self, DownloadFileArgs&& a) {
    return app::with_live_session(holder_of(self), &app::get_file_lines, std::move(a.path), a.start_line, a.end_line);
  }
  static PyObject* convert(core::Result<std::string>&& r) {
    if (!r) return raise_error(r.error());
    // The content goes to `bytes_of`, so the result is `bytes`, never decoded as text.
    return bytes_of(*r);
  }
};

struct RemoteArgs {
  std::string remote;
  static constexpr auto params = arguments(required("remote", &RemoteArgs::remote));
};

struct DownloadTar {
  static Operation<core::Result<std::string>> call(PyObject* self, RemoteArgs&& a) {
    return app::with_live_session(holder_of(self), &app::download_tar, std::move(a.remote));
  }
  // Reuses `DownloadFile`'s conversion, so the tar comes back as `bytes` too.
  static PyObject* convert(core::Result<std::string>&& r) { return DownloadFile::convert(std::move(r)); }
};

struct PathArgs {
  std::string path;
  static constexpr auto params = arguments(required("path", &PathArgs::path));
};

struct FileExists {
  static Operation<core::Result<bool>> call(PyObject* self, PathArgs&& a) {
    // The daemon call distinguishes a missing path (False) from any other refusal, which is
    // raised.
    return app::with_live_session(holder_of(self), &app::file_exists, std::move(a.path));
  }
};

// ---- directory transfer ----

// The local side of the workspace passes: the file system, stateless and shared.
std::shared_ptr<const app::Workspace> local_workspace() {
  // Made on first use and shared by every transfer after it. A function-local static is
  // initialised once even under concurrent first calls.
  static const auto workspace = std::make_shared<const edges::FsWorkspace>();
  return workspace;
}

struct DownloadDirArgs {
  std::string remote;
  std::filesystem::path local_dir;
  std::vector<std::string> globs;
  static constexpr auto params =
      arguments(required("remote", &DownloadDirArgs::remote), required("local_dir", &DownloadDirArgs::local_dir),
                required("globs", &DownloadDirArgs::globs));
};

struct DownloadDir {
  static Operation<core::Result<std::vector<core::DownloadedFile>>> call(PyObject* self, DownloadDirArgs&& a) {
    // The local workspace is the first argument after the function; the remote path, local
    // directory and globs follow unchanged.
    return app::with_live_session(holder_of(self), &app::download_dir_from, local_workspace(), std::move(a.remote),
                                  std::move(a.local_dir), std::move(a.globs));
  }
};

// The bound used for the `rm` of locally deleted paths when `delete_timeout` is not given.
constexpr core::TimeSpan kDefaultDeleteTimeout{60, 0};

struct SyncDirArgs {
  std::filesystem::path local_dir;
  bool full = false;
  std::optional<double> delete_timeout;
  static constexpr auto params = arguments(required("local_dir", &SyncDirArgs::local_dir),
                                           keyword("full", &SyncDirArgs::full, "False"),
                                           keyword("delete_timeout", &SyncDirArgs::delete_timeout, "None"));
};

struct SyncDir {
  static Checked<core::Result<core::SyncReport>> call(PyObject* self, SyncDirArgs&& a) {
    // Checked before the session: a refused value fails the call with nothing hashed or sent.
    auto delete_timeout = checked_seconds(a.delete_timeout);
    if (!delete_timeout) return core::fail(std::move(delete_timeout.error()));
    // An absent `delete_timeout` becomes `kDefaultDeleteTimeout`; `full` passes on as given.
    return app::with_live_session(holder_of(self), &app::sync_dir_into, local_workspace(), std::move(a.local_dir),
                                  a.full, delete_timeout->value_or(kDefaultDeleteTimeout));
  }
};

// ---- connection credentials ----

struct PortArgs {
  // A placeholder the required `port` argument always overwrites.
  std::uint16_t port = 0;
  static constexpr auto params = arguments(required("port", &PortArgs::port));
};

struct ConnectHeaders {
  static Operation<core::Result<app::ProxyHeaders>> call(PyObject* self, PortArgs&& a) {
    // The headers are minted through this session's token cache. A direct session answers an empty
    // set.
    return app::with_live_session(holder_of(self), &app::connect_headers, a.port);
  }
};

struct ConnectSubprotocols {
  static Operation<core::Result<std::optional<std::vector<std::string>>>> call(PyObject* self, PortArgs&& a) {
    // An empty optional is how a direct session answers None.
    return app::with_live_session(holder_of(self), &app::connect_subprotocols, a.port);
  }
};

// ---- tunnels ----

struct TunnelArgs {
  std::uint16_t guest_port = 0;
  std::optional<std::string> bind;
  std::optional<core::TunnelIdentity> verify_identity;
  std::optional<std::uint32_t> max_connections;
  static constexpr auto params =
      arguments(required("guest_port", &TunnelArgs::guest_port), keyword("bind", &TunnelArgs::bind, "None"),
                keyword("verify_identity", &TunnelArgs::verify_identity, "None"),
                keyword("max_connections", &TunnelArgs::max_connections, "None"));
};

// The bind text is checked before the session is touched.
struct TunnelStart {
  static Checked<core::Result<std::shared_ptr<TunnelHandle>>> call(PyObject* self, TunnelArgs&& a) {
    auto bind = serve_bind(a.bind);
    if (!bind) return core::fail(std::move(bind.error()));
    // `new_tunnel_call` bundles a holder copy with the parsed bind, identity and connection limit.
    // `start_tunnel_locked` starts the tunnel from that bundle.
    return start_tunnel_locked(
        new_tunnel_call(holder_of(self), a.guest_port, *bind, std::move(a.verify_identity), a.max_connections));
  }
  static PyObject* convert(core::Result<std::shared_ptr<TunnelHandle>>&& r) {
    if (!r) return raise_error(r.error());
    // An object that cannot be made drops the handle, which stops the loop.
    return tunnel_into_py(std::move(*r));
  }
};

struct ForwardArgs {
  std::uint16_t guest_port = 0;
  std::optional<std::string> bind;
  std::optional<std::uint32_t> max_connections;
  static constexpr auto params =
      arguments(required("guest_port", &ForwardArgs::guest_port), keyword("bind", &ForwardArgs::bind, "None"),
                keyword("max_connections", &ForwardArgs::max_connections, "None"));
};

struct PortForwardStart {
  static Checked<core::Result<std::shared_ptr<PortForwardHandle>>> call(PyObject* self, ForwardArgs&& a) {
    // The same bind check as `tunnel`, again before the session is touched.
    auto bind = serve_bind(a.bind);
    if (!bind) return core::fail(std::move(bind.error()));
    return start_port_forward_locked(new_port_forward_call(holder_of(self), a.guest_port, *bind, a.max_connections));
  }
  static PyObject* convert(core::Result<std::shared_ptr<PortForwardHandle>>&& r) {
    if (!r) return raise_error(r.error());
    // As with `tunnel`, a handle that cannot be wrapped is dropped here.
    return port_forward_into_py(std::move(*r));
  }
};

// ---- the surface ----

// The start's cancellation note, shared by `run_async` and `spawn_async`.
constexpr const char* kStartCancelNote =
    ", with its keywords. Cancelling it before the daemon\nanswers may leave the exec started, under "
    "the `exec_id` the call was given or minted;\n`Session.exec(exec_id)` reaches it, which is why a "
    "caller that cancels passes one.";

// Every twin is aborted when cancelled, at its next suspension point; the guard it holds on
// a sandbox lock goes with it.
constexpr OnCancel kAbort = OnCancel::abort;

// The Python surface of `Session`. Each `networked` entry pairs a call struct with its `Args` type
// and a cancel policy, all `kAbort` here, then gives its docstring. A further text, where given,
// is the cancellation note, as `kStartCancelNote` is for `run` and `spawn`.
constexpr Member kSurface[] = {
    class_doc("One running RozuzED's control API, with the proxy auth handled for you."),
    type_slot<unary_entry<repr_body>>(Py_tp_repr),
    method<direct_body, DirectArgs>("direct",
                        "A session for a daemon reached directly, with no proxy headers.\n"
                        "The shape for a local binary, a test server, or a VM reached over a tunnel.\n\n"
                        "Nothing is sent and nothing is checked: an endpoint that cannot be reached or parsed\n"
                        "surfaces at the first request.")
        .as_static(),
    networked<Attach, AttachArgs>("attach", kAbort,
                      "A session for an existing proxied VM, without bootstrapping again: no daemon request is\n"
                      "made, and proxy tokens are minted with the caller's AWS credentials.\n\n"
                      "This session owns its transport and\n"
                      "shares no sandbox lock; supervisors should attach separately for keepalives,\n"
                      "with a short `request_timeout`. Never publish or log `agent_token`.",
                      "Cancelling it leaves nothing behind: it sends no daemon request.")
        .as_static(),
    networked<Run, RunArgs>("run", kAbort,
                   "Starts a command and returns its handle. Does not wait.\n\n"
                   "`command` is a list of arguments, or one string that is one argument (never split);\n"
                   "`shell=True` runs one script string with /bin/sh -c, a str names the shell. Without\n"
                   "`exec_id` an id is minted here; `Session.exec(exec_id)` reaches the exec later.",
                   kStartCancelNote),
    networked<Spawn, SpawnArgs>("spawn", kAbort,
                     "Starts a command and returns it as two byte iterators, a `wait()`, and a `kill()`.\n\n"
                     "Read both sides, from two threads when a command writes much to both: each holds one "
                     "unread chunk, like a pipe.\n\n"
                     "`offset`, `reconnect`, `max_reconnects` (20 unless given) and `idle_timeout` (60 s\n"
                     "unless given) mean what they mean for `ExecHandle.stream`;\n"
                     "`gap_policy` \"error\" (the default) ends both iterators at an evicted byte range,\n"
                     "\"event\" records it on `gaps` and reads on.",
                     kStartCancelNote),
    method<exec_body, ExecIdArgs>("exec",
                      "A handle on an exec started earlier, possibly by another process.\n"
                      "Nothing is checked against the daemon here: the handle's first poll finds out whether\n"
                      "the exec exists."),
    networked<RunSync, RunSyncArgs>("run_sync", kAbort,
                       "Start, wait, ack. The one-shot shape, for when output is all you want.\n\n"
                       "`timeout` is the client's wait in seconds (300 unless given); `timeout_sec` is the\n"
                       "daemon's execution deadline, sent with the start. A wait that runs out raises\n"
                       "`TimeoutError` naming the exec id, and the exec keeps running.",
                       ", with its keywords. Cancelling it stops the wait, as a `timeout` would: the exec keeps "
                       "running and its output stays until acked."),
    // The twin relays each chunk to the coroutine, which calls `on_output` between its steps.
    networked<RunToCompletion, CompletionArgs>(
        "run_to_completion", kAbort,
        "Start, stream, and collect one command: exactly one `ExecResult` back.\n\n"
        "Each `OutputChunk` goes to `on_output` as it arrives, on this thread, and the next is read\n"
        "only once it returned. `timeout_sec` is the daemon's deadline; the client's is\n"
        "`timeout_sec` plus `client_grace_sec` (60 unless given), or 8 hours without `timeout_sec`.\n"
        "Past it the command's process group is killed and the result collected within the grace\n"
        "once more, or synthesized (`synthesized`, `posix_exit_code` 124); `notes` say which.\n"
        "An exception from `on_output` stops delivery and is raised once the exec was waited for\n"
        "and acked, so nothing is left behind. `shell` set to the text bash with a script string\n"
        "runs the script under bash, which images whose shell is dash need for pipefail.",
        ", with its keywords. `on_output` is a plain function, called on the event loop's thread\n"
        "between the coroutine's steps, one chunk at a time; the drive on the shared runtime waits\n"
        "for each call to return before it reads on, so a slow callback slows the stream rather\n"
        "than buffering it; an exception from it stops delivery and is re-raised once the exec is\n"
        "waited for and acked; cancelling the call stops the drive and leaves the exec running in\n"
        "the VM.")
        .with_twin(&twin_with_args<run_to_completion_twin>),
    networked<Kill, ExecIdArgs>("kill", kAbort,
                    "Signals an exec's whole process group. Returns whether anything was signalled."),
    networked<Procs>("procs", kAbort,
                     "Process accounting: every registered exec with its group's live pids.\n\n"
                     "The daemon reads `/proc` itself, so this needs no `ps` in the guest. A `ProcGroup`\n"
                     "with `child_exited` and a non-empty `pids` is a command that finished while\n"
                     "something it backgrounded did not; pass its `exec_id` to `kill`."),
    networked<HealthRead>("health", kAbort, "Unauthenticated liveness."),
    networked<WaitUntilReady, ReadyArgs>(
        "wait_until_ready", kAbort,
        "Polls health until the daemon reports bootstrapped.\n\n"
        "`timeout` is in seconds (120 unless given). Connection errors on the way are expected\n"
        "rather than exceptional: a VM that has just reached RUNNING commonly refuses a connection\n"
        "or two before the proxy path is wired up, so they are waited out and the last one is named\n"
        "if the wait times out. A fatal error (a 401, say) ends the wait at once: retrying it until\n"
        "the deadline is what the split between retryable and fatal errors exists to prevent."),
    method<keep_awake_body, KeepAwakeArgs>(
        "keep_awake",
        "Keeps the VM awake by polling health from this process until stopped.\n\n"
        "The platform counts only requests through its endpoint proxy as activity, so a VM whose\n"
        "command works without client traffic is suspended once its idle window passes. `interval`\n"
        "defaults to a third of `idle_window` (the sandbox's, else 60 s), at most 20 s; `while_busy`\n"
        "ends the keepalive once no exec is running; `max_duration` ends it after that many seconds;\n"
        "`tolerated_errors` (3 unless given) retryable poll failures in a row are retried.\n"
        "A poll resumes a suspended VM: stop a keepalive on a session not held by a sandbox before\n"
        "suspending its VM by other means."),
    // File transfer.
    networked<UploadFile, UploadFileArgs>("upload_file", kAbort,
                          "Writes one file, creating parents.\n\n"
                          "`data` is `bytes`; `mode` is the daemon's octal string such as \"0755\", a string\n"
                          "because an integer would be ambiguous between 0o755 and 755."),
    networked<UploadTar, UploadTarArgs>("upload_tar", kAbort,
                         "Extracts pre-built tar bytes under `remote`.\n\n"
                         "Packing is left to the caller, who knows which symlink and permission decisions the\n"
                         "tree needs; `sync_dir` is the method that packs a local tree."),
    networked<DownloadFile, DownloadFileArgs>("download_file", kAbort,
                            "Reads one file, or lines `start_line` through `end_line` of it.\n\n"
                            "Both bounds are 1-based and inclusive; the daemon slices, so only the selected\n"
                            "lines travel, and an `end_line` past the last line reads through the end."),
    networked<DownloadTar, RemoteArgs>("download_tar", kAbort, "The raw tar bytes of a remote tree."),
    networked<FileExists, PathArgs>("file_exists", kAbort,
                          "Whether a path exists, distinguishing absence from every other refusal.\n\n"
                          "A missing file is False; any other refusal is raised."),
    networked<DownloadDir, DownloadDirArgs>(
        "download_dir", kAbort,
        "Brings the files of a directory in the VM back under `local_dir`: the regular files\n"
        "`globs` select, and nothing else.\n\n"
        "Nothing under \".git\" comes back whatever the globs say, nothing lands outside\n"
        "`local_dir`, and links, special files and paths climbing out with \"..\" are skipped.",
        "The local writes run on the shared runtime, not\non the event loop."),
    networked<SyncDir, SyncDirArgs>("sync_dir", kAbort,
                       "Syncs `local_dir` into the VM's `/workspace` once, uploading only what changed.\n\n"
                       "`full=True` ignores the VM's manifest and uploads everything; paths gone locally are\n"
                       "removed in the VM by one `rm` bounded by `delete_timeout` seconds (60 unless given).",
                       "The hashing and the local reads run on the shared\nruntime, not on the event loop."),
    // Connection credentials.
    networked<ConnectHeaders, PortArgs>(
        "connect_headers", kAbort,
        "Both proxy headers for `port`, so a caller can open its **own** connection.\n\n"
        "Minted through this session's token cache, so it\n"
        "does not burn a second control-plane call. A direct session answers `{}`,\n"
        "which is the true answer rather than a missing one.\n"
        "The answer carries a bearer credential: never log it."),
    networked<ConnectSubprotocols, PortArgs>(
        "connect_subprotocols", kAbort,
        "The three WebSocket subprotocols for `port`, in the order a handshake offers them.\n\n"
        "A RozuzED endpoint takes the credential and the port as `Sec-WebSocket-Protocol` values\n"
        "because a browser's WebSocket constructor cannot set a header; the platform strips all\n"
        "three before forwarding, so a server inside the VM never negotiates them. A direct\n"
        "session answers None. The answer carries a bearer credential: never log it."),
    // Tunnels.
    networked<TunnelStart, TunnelArgs>(
        "tunnel", kAbort,
        "Serves a local TCP port as a tunnel to `guest_port` in the VM, on a background task, and\n"
        "returns its handle at once.\n\n"
        "Each local connection gets a WebSocket of its own through the endpoint proxy; a connection\n"
        "the daemon refuses is listed in the report while the tunnel keeps serving. `bind` is a\n"
        "`host:port` to listen on, loopback on a port the OS picks by default (the handle's\n"
        "`local_address` says which port). With `verify_identity` (a `TunnelIdentity`, such as\n"
        "`Sandbox.tunnel_identity`), each connection first proves that the far end is the daemon of\n"
        "the VM that identity was launched with, and a connection that cannot is refused; nothing is\n"
        "verified unless it is passed. The loop stops accepting after `max_connections` connections.",
        "It binds the listener on the shared runtime and answers the same\nhandle, whose loop runs there "
        "either way. Cancelled before it answers, it closes whatever it had\nopened."),
    networked<PortForwardStart, ForwardArgs>(
        "port_forward", kAbort,
        "Serves a local port as an HTTP and WebSocket forward to `guest_port` in the VM, on a\n"
        "background task, and returns its handle at once.\n\n"
        "Each request is re-sent through the endpoint proxy with the session's credential and\n"
        "answered with the guest's response; a WebSocket (any protocol switch) is joined byte for\n"
        "byte. Connections are served at once rather than one after another, so a slow request does\n"
        "not hold the next; a request the endpoint proxy refuses is listed in the report with its\n"
        "status while the forward keeps serving. `bind` is a `host:port` to listen on, loopback on a\n"
        "port the OS picks by default; whoever can connect uses the session's credential, so bind\n"
        "beyond loopback only on a trusted network. The loop stops accepting after\n"
        "`max_connections` connections. Dropping the handle stops the forward.",
        ", for `tunnel_async`'s reason."),
    getter<agent_token_body>("agent_token",
                             "The guest bearer credential. Store only in a private encrypted control record.\n"
                             "It is never included in repr or ordinary status output."),
    getter<endpoint_body>("endpoint", "The daemon's endpoint, exactly as the session was given it."),
    getter<port_body>("port", "The daemon port the proxy tokens are scoped to."),
    getter<egress_posture_body>(
        "egress_posture",
        "\"open\", \"unsealed\", \"best-effort\" or \"sealed\". A session that does not hold its launch\n"
        "options (`Session.direct`, `Session.attach`, an adopted sandbox) reports \"unsealed\";\n"
        "advertise network isolation only for \"sealed\"."),
    getter<proxy_mint_count_body>(
        "proxy_mint_count",
        "How many proxy tokens this session's cache has minted, or None for a direct session.\n"
        "It tells a client that re-minted after a resume from one that kept a stale token."),
};

}  // namespace

const ClassSpec& SessionClass::spec() {
  // Built once, on first call. The instance size is that of an `Instance` over
  // `app::SessionHolder`, and `dealloc_entry<SessionClass>` is the type's deallocator.
  static const ClassSpec s = class_spec<kSurface>("tarnwick.Session", sizeof(Instance<app::SessionHolder>),
                                                  dealloc_entry<SessionClass>);
  return s;
}

// Makes a new `Session` owning the holder, whether it holds an owned session or a sandbox handle.
PyObject* session_into_py(app::SessionHolder holder) { return make_object<SessionClass>(std::move(holder)); }

bool from_py(PyObject* obj, const char*, app::SessionHolder& out, Adl) {
  // Null when `obj` is not a `Session`, in which case `out` is left untouched and false is
  // answered.
  const app::SessionHolder* holder = instance_value<SessionClass>(obj);
  // Copied out by value, as `holder_of` does, so the caller works from its own holder.
  if (holder) out = *holder;
  return holder != nullptr;
}

}  // namespace tarnwick::python
