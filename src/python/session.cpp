/*
 * Builds the Python class `Session` over an `app::SessionHolder`, which holds either an owned
 * session or a sandbox handle whose record may hold one. Getters, `repr` and `exec` read a copy of
 * the live session through `live_now`. Each networked method is a struct: `prepare` reads the
 * call's `Slots` in the order of its parameter table and returns the awaitable, or nullopt once an
 * argument is refused. `convert` then turns the awaitable's `core::Result` into a Python object or
 * raises its error. `kSurface` binds each struct to its name, parameters and texts.
 */
#include "python/session.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/sandbox/held_connect.hpp"
#include "app/sandbox/held_files.hpp"
#include "edges/daemon/build_default.hpp"
#include "app/sandbox/held_health.hpp"
#include "edges/workspace/fs_workspace.hpp"
#include "edges/sandbox/adopt.hpp"
#include "python/blocking.hpp"
#include "python/completion.hpp"
#include "python/convert.hpp"
#include "python/debug_text.hpp"
#include "python/durations.hpp"
#include "python/exceptions.hpp"
#include "python/exec_args.hpp"
#include "python/exec_handle.hpp"
#include "python/exec_values.hpp"
#include "python/health_values.hpp"
#include "python/keepalive.hpp"
#include "python/payload.hpp"
#include "python/process.hpp"
#include "python/region.hpp"
#include "python/serve_start.hpp"
#include "python/surface.hpp"
#include "python/transfer_values.hpp"

namespace tarnwick::python {

TypeCell SessionClass::cell;

namespace {

// Every operation starts from its own copy of the holder, never from the object.
app::SessionHolder holder_of(PyObject* self) { return value_of<SessionClass>(self); }

// The live session for a plain call: an owned one at once; a sandbox-held one read under the
// sandbox lock (waited for without the interpreter lock), copied, and the lock released
// before anything is built. The refusal is raised (nothing answered) when the record holds
// no session.
std::optional<app::Session> live_now(PyObject* self, bool raise_refusal = true) {
  const app::SessionHolder& holder = value_of<SessionClass>(self);
  // An owned session is copied out at once, with no lock taken.
  if (const auto* owned = std::get_if<app::Session>(&holder.held)) return *owned;
  const app::SandboxHandle& cell = std::get<app::SandboxHandle>(holder.held);
  core::MutexGuard guard = lock_blocking(cell->mutex());
  auto live = app::require_live_session(cell->record());
  guard.unlock();
  if (!live) {
    // `repr` passes false, so a session whose sandbox record no longer holds one prints a
    // placeholder instead of raising from `repr`.
    if (raise_refusal) raise_error(live.error());
    return std::nullopt;
  }
  return std::move(*live);
}

// The texts for `egress_posture`, indexed by the session's posture number; the order must match
// that numbering.
constexpr std::array<std::string_view, 4> kPostures = {"open", "unsealed", "best-effort", "sealed"};

// ---- getters, repr, exec ----

PyObject* endpoint_body(PyObject* self) {
  // A null return from `live_now` means its refusal is already raised, so returning nullptr hands
  // that exception to Python.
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
  // A number inside the table picks its text, so 2 gives "best-effort". Any number past the end
  // falls back to index 1, so 7 gives "unsealed". The bounds check also keeps `at` from throwing.
  return to_py(kPostures.at(s->egress_posture() < kPostures.size() ? s->egress_posture() : 1));
}

PyObject* proxy_mint_count_body(PyObject* self) {
  auto s = live_now(self);
  return s ? to_py(s->proxy_mint_count()) : nullptr;
}

PyObject* repr_body(PyObject* self) {
  auto s = live_now(self, false);
  // Used when `live_now` answered nothing without raising, so `repr` itself never fails on a
  // terminated sandbox.
  if (!s) return to_py("Session(<no live session: the sandbox was terminated>)");
  return to_py(fmt::format("Session(endpoint={}, port={})", debug::text(s->endpoint()), s->port()));
}

PyObject* exec_body(PyObject* self, const Slots& slots) {
  std::string exec_id;
  // The id is read before the session, so a bad argument is reported even for a terminated
  // sandbox.
  if (!extract_string(slots[0], "exec_id", exec_id)) return nullptr;
  auto s = live_now(self);
  if (!s) return nullptr;
  // No request is sent: the handle pairs the id with the session's transport, and its first poll
  // contacts the daemon.
  return exec_handle_into_py(app::ExecHandle{std::move(exec_id), s->transport()});
}

// ---- constructors ----

PyObject* session_or_raise(core::Result<app::Session>&& r) {
  if (!r) return raise_error(r.error());
  return session_into_py(app::SessionHolder{std::move(*r)});
}

// No request, nothing validated: a bad endpoint surfaces at the first request.
PyObject* direct_body(PyObject*, const Slots& slots) {
  std::string endpoint, token;
  if (!extract_string(slots[0], "endpoint", endpoint) || !extract_string(slots[1], "agent_token", token)) {
    return nullptr;
  }
  // `session_or_raise` raises a failed build; a built session becomes an owned holder, which
  // `live_now` answers without any sandbox lock.
  return session_or_raise(edges::build_default(app::SessionBuilder(std::move(endpoint), std::move(token))));
}

// A task's output must be default-constructible; a session is not.
using AttachOutput = core::Result<std::optional<app::Session>>;

boost::asio::awaitable<AttachOutput> attach_op(edges::AdoptionRecord record, std::optional<core::TimeSpan> timeout) {
  auto session = co_await edges::attach_session(std::move(record), timeout);
  // A failed attach passes its error through unchanged; a success is wrapped in the optional, so a
  // success always holds a session.
  if (!session) co_return core::fail(std::move(session.error()));
  co_return std::optional<app::Session>(std::move(*session));
}

struct Attach {
  static Prepared<AttachOutput> prepare(PyObject*, const Slots& slots) {
    // The record starts empty and each extractor fills one field in slot order. The first one that
    // refuses stops the chain, and nullopt is returned before any credential is read.
    edges::AdoptionRecord record{core::Region::unlisted(""), {}, {}, {}, std::nullopt};
    std::optional<double> seconds;
    if (!extract_region(slots[0], "region", record.region) ||
        !extract_string(slots[1], "rozuzed_id", record.rozuzed_id) ||
        !extract_string(slots[2], "endpoint", record.endpoint) ||
        !extract_string(slots[3], "agent_token", record.agent_token) ||
        !extract_opt_port(slots[4], "port", record.port) || !extract_opt_f64(slots[5], "request_timeout", seconds)) {
      return std::nullopt;
    }
    std::optional<core::TimeSpan> timeout;
    // Only a given `request_timeout` is checked; when it is left out, the timeout stays nullopt
    // for `attach_session`.
    if (seconds) {
      core::TimeSpan span;
      if (!seconds_setting(*seconds, span)) return std::nullopt;
      timeout = span;
    }
    // The zero refusal comes first there, before any credential is read.
    return attach_op(std::move(record), timeout);
  }
  static PyObject* convert(AttachOutput&& r) {
    if (!r) return raise_error(r.error());
    // Dereferencing twice is sound because `attach_op` only answers success with an engaged
    // optional; the session becomes an owned holder.
    return session_into_py(app::SessionHolder{std::move(**r)});
  }
};

// ---- daemon operations ----

struct Run {
  static Prepared<core::Result<app::ExecHandle>> prepare(PyObject* self, const Slots& slots) {
    ExecArgs a;
    // Slot 0 is `command`, and the keywords start at slot 1 in `kRunKw`'s order, so that table and
    // `extract_exec_keywords` must list the same names in the same order.
    if (!extract_command(slots[0], "command", a.command) || !extract_exec_keywords(slots, 1, a)) return std::nullopt;
    // Returns the awaitable `start_exec_locked` gives, with a fresh copy of the holder; nothing is
    // awaited here.
    return app::start_exec_locked(holder_of(self), exec_request_from_args(std::move(a)));
  }
  static PyObject* convert(core::Result<app::ExecHandle>&& r) {
    if (!r) return raise_error(r.error());
    return exec_handle_into_py(std::move(*r));
  }
};

// What `spawn` carries from its start to the building of its process.
struct SpawnStart {
  // The started exec's handle, with the stream options and gap policy from the call carried
  // unchanged until `convert` builds the process.
  app::ExecHandle exec;
  app::StreamOptions options;
  app::GapPolicy policy = app::GapPolicy::Error;
};

// Takes the holder, request and options by value, so the coroutine owns them across its
// suspension. A failed start passes its error through, and the options travel on only after a
// successful start.
boost::asio::awaitable<core::Result<SpawnStart>> start_for_spawn(app::SessionHolder holder, core::ExecOptions request,
                                                                 app::StreamOptions options, app::GapPolicy policy) {
  auto started = co_await app::start_exec_locked(std::move(holder), std::move(request));
  if (!started) co_return core::fail(std::move(started.error()));
  co_return SpawnStart{std::move(*started), options, policy};
}

struct Spawn {
  static Prepared<core::Result<SpawnStart>> prepare(PyObject* self, const Slots& slots) {
    ExecArgs a;
    StreamArgs stream;
    if (!extract_command(slots[0], "command", a.command) || !extract_exec_keywords(slots, 1, a) ||
        !extract_stream_keywords(slots, 12, stream)) {
      return std::nullopt;
    }
    core::ExecOptions request = exec_request_from_args(std::move(a));
    auto options = stream_options_from_args(std::move(stream));
    // Invalid stream options raise here, before anything is started, so a refused option never
    // leaves an exec running.
    if (!options) {
      raise_error(options.error());
      return std::nullopt;
    }
    return start_for_spawn(holder_of(self), std::move(request), options->first, options->second);
  }
  // The process (and its split task) is built only once the start answered, here.
  static PyObject* convert(core::Result<SpawnStart>&& r) {
    if (!r) return raise_error(r.error());
    return spawn_exec_process(std::move(r->exec), r->options, r->policy);
  }
};

// The client's wait for `run_sync`, in seconds, used when `timeout` is left out.
constexpr double kDefaultRunSyncWait = 300.0;

struct RunSync {
  static Prepared<core::Result<app::ExecResult>> prepare(PyObject* self, const Slots& slots) {
    ExecArgs a;
    double seconds = 0;
    if (!extract_command(slots[0], "command", a.command) ||
        !extract_f64_or(slots[1], "timeout", seconds, kDefaultRunSyncWait) || !extract_exec_keywords(slots, 2, a)) {
      return std::nullopt;
    }
    // The id is minted before the wait is checked; a refused wait discards both unsent.
    core::ExecOptions request = exec_request_from_args(std::move(a));
    core::TimeSpan timeout;
    // `seconds_setting` may refuse the value, and then nullopt is returned with nothing sent.
    if (!seconds_setting(seconds, timeout)) return std::nullopt;
    return app::run_sync_locked(holder_of(self), std::move(request), timeout);
  }
  static PyObject* convert(core::Result<app::ExecResult>&& r) {
    if (!r) return raise_error(r.error());
    return exec_result_into_py(std::move(*r));
  }
};

struct Kill {
  static Prepared<core::Result<bool>> prepare(PyObject* self, const Slots& slots) {
    std::string exec_id;
    if (!extract_string(slots[0], "exec_id", exec_id)) return std::nullopt;
    return app::kill_locked(holder_of(self), std::move(exec_id));
  }
  static PyObject* convert(core::Result<bool>&& r) {
    // True when the daemon reports that something was signalled; false is not an error.
    if (!r) return raise_error(r.error());
    return to_py(*r);
  }
};

struct Procs {
  static Prepared<core::Result<std::vector<app::ProcGroup>>> prepare(PyObject* self, const Slots&) {
    // `procs` takes no arguments, so the slots are not read.
    return app::procs_locked(holder_of(self));
  }
  static PyObject* convert(core::Result<std::vector<app::ProcGroup>>&& r) {
    if (!r) return raise_error(r.error());
    return proc_groups_into_py(std::move(*r));
  }
};

// ---- health, readiness and keepalive ----

PyObject* health_or_raise(core::Result<app::HealthReport>&& r) {
  if (!r) return raise_error(r.error());
  return health_into_py(std::move(*r));
}

struct HealthRead {
  static Prepared<core::Result<app::HealthReport>> prepare(PyObject* self, const Slots&) {
    return app::health_locked(holder_of(self));
  }
  static PyObject* convert(core::Result<app::HealthReport>&& r) { return health_or_raise(std::move(r)); }
};

// The readiness wait, in seconds, used when `timeout` is left out.
constexpr double kDefaultReadyWait = 120.0;

struct WaitUntilReady {
  static Prepared<core::Result<app::HealthReport>> prepare(PyObject* self, const Slots& slots) {
    double seconds = 0;
    core::TimeSpan timeout;
    // Short-circuit order: an unreadable `timeout` stops the chain before `seconds_setting` can
    // refuse its value.
    if (!extract_f64_or(slots[0], "timeout", seconds, kDefaultReadyWait) || !seconds_setting(seconds, timeout)) {
      return std::nullopt;
    }
    return app::wait_until_ready_locked(holder_of(self), timeout);
  }
  static PyObject* convert(core::Result<app::HealthReport>&& r) { return health_or_raise(std::move(r)); }
};

PyObject* keep_awake_body(PyObject* self, const Slots& slots) {
  // Not networked: the holder and the raw slots go to `start_keep_awake`, which reads `interval`
  // and the keywords in its own way.
  return start_keep_awake(value_of<SessionClass>(self), slots);
}

// ---- file transfer ----

PyObject* bytes_of(const std::string& data) {
  // Copies the string into a new `bytes`, so downloads reach Python as bytes, never as text; a
  // null return means the allocation failed, with the error set by Python.
  return PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
}

struct UploadFile {
  static Prepared<core::Result<void>> prepare(PyObject* self, const Slots& slots) {
    std::string path;
    core::SharedBytes data;
    std::optional<std::string> mode;
    if (!extract_string(slots[0], "path", path) || !extract_payload(slots[1], "data", data) ||
        !extract_opt_str(slots[2], "mode", mode)) {
      return std::nullopt;
    }
    // `mode` stays nullopt when it is left out and is passed as given, a string, to the daemon.
    return app::upload_file_locked(holder_of(self), std::move(path), std::move(data), std::move(mode));
  }
  static PyObject* convert(core::Result<void>&& r) {
    if (!r) return raise_error(r.error());
    // A successful upload answers None.
    return none();
  }
};

struct UploadTar {
  static Prepared<core::Result<void>> prepare(PyObject* self, const Slots& slots) {
    std::string remote;
    core::SharedBytes archive;
    if (!extract_string(slots[0], "remote", remote) || !extract_payload(slots[1], "archive", archive)) {
      return std::nullopt;
    }
    return app::upload_tar_locked(holder_of(self), std::move(remote), std::move(archive));
  }
  // The same conversion as `upload_file`: None on success, otherwise a raised error.
  static PyObject* convert(core::Result<void>&& r) { return UploadFile::convert(std::move(r)); }
};

struct DownloadFile {
  static Prepared<core::Result<std::string>> prepare(PyObject* self, const Slots& slots) {
    std::string path;
    // Both line bounds are optional and go unchanged to the daemon, which does the slicing.
    std::optional<std::uint64_t> start_line, end_line;
    if (!extract_string(slots[0], "path", path) || !extract_opt_u64(slots[1], "start_line", start_line) ||
        !extract_opt_u64(slots[2], "end_line", end_line)) {
      return std::nullopt;
    }
    return app::download_file_locked(holder_of(self), std::move(path), start_line, end_line);
  }
  static PyObject* convert(core::Result<std::string>&& r) {
    if (!r) return raise_error(r.error());
    return bytes_of(*r);
  }
};

struct DownloadTar {
  static Prepared<core::Result<std::string>> prepare(PyObject* self, const Slots& slots) {
    std::string remote;
    if (!extract_string(slots[0], "remote", remote)) return std::nullopt;
    return app::download_tar_locked(holder_of(self), std::move(remote));
  }
  // Tar bytes come back as `bytes` through the same path as one file's contents.
  static PyObject* convert(core::Result<std::string>&& r) { return DownloadFile::convert(std::move(r)); }
};

struct FileExists {
  static Prepared<core::Result<bool>> prepare(PyObject* self, const Slots& slots) {
    std::string path;
    if (!extract_string(slots[0], "path", path)) return std::nullopt;
    return app::file_exists_locked(holder_of(self), std::move(path));
  }
  static PyObject* convert(core::Result<bool>&& r) {
    if (!r) return raise_error(r.error());
    // Only the daemon's true or false is returned; every other refusal is raised.
    return to_py(*r);
  }
};

// ---- directory transfer ----

// The local side of the workspace passes: the file system, stateless and shared.
std::shared_ptr<const app::Workspace> local_workspace() {
  // One `FsWorkspace` for the whole process, built on the first call and shared by `download_dir`
  // and `sync_dir`.
  static const auto workspace = std::make_shared<const edges::FsWorkspace>();
  return workspace;
}

struct DownloadDir {
  static Prepared<core::Result<std::vector<core::DownloadedFile>>> prepare(PyObject* self, const Slots& slots) {
    std::string remote, local_dir;
    std::vector<std::string> globs;
    // `local_dir` is read as a path and `globs` as a required list of strings; all three are read
    // before anything is sent.
    if (!extract_string(slots[0], "remote", remote) || !extract_path(slots[1], "local_dir", local_dir) ||
        !extract_str_list(slots[2], "globs", globs)) {
      return std::nullopt;
    }
    return app::download_dir_locked(holder_of(self), local_workspace(), std::move(remote),
                                    std::filesystem::path(std::move(local_dir)), std::move(globs));
  }
  static PyObject* convert(core::Result<std::vector<core::DownloadedFile>>&& r) {
    if (!r) return raise_error(r.error());
    return downloaded_files_into_py(std::move(*r));
  }
};

// The 60-second bound on the `rm` that `sync_dir` sends, used when `delete_timeout` is left out.
constexpr core::TimeSpan kDefaultDeleteTimeout{60, 0};

struct SyncDir {
  static Prepared<core::Result<core::SyncReport>> prepare(PyObject* self, const Slots& slots) {
    std::string local_dir;
    bool full = false;
    std::optional<double> seconds;
    if (!extract_path(slots[0], "local_dir", local_dir) || !extract_bool(slots[1], "full", full) ||
        !extract_opt_f64(slots[2], "delete_timeout", seconds)) {
      return std::nullopt;
    }
    core::TimeSpan delete_timeout = kDefaultDeleteTimeout;
    // Only a given `delete_timeout` is checked; a refused one stops the call before any hashing or
    // upload begins.
    if (seconds && !seconds_setting(*seconds, delete_timeout)) return std::nullopt;
    return app::sync_dir_locked(holder_of(self), local_workspace(), std::filesystem::path(std::move(local_dir)), full,
                                delete_timeout);
  }
  static PyObject* convert(core::Result<core::SyncReport>&& r) {
    if (!r) return raise_error(r.error());
    return sync_report_into_py(std::move(*r));
  }
};

// ---- connection credentials ----

struct ConnectHeaders {
  static Prepared<core::Result<app::ProxyHeaders>> prepare(PyObject* self, const Slots& slots) {
    std::uint16_t port = 0;
    // `extract_port` reads the value into a 16-bit port, so a value that does not fit is refused
    // before any request is made.
    if (!extract_port(slots[0], "port", port)) return std::nullopt;
    return app::connect_headers_locked(holder_of(self), port);
  }
  static PyObject* convert(core::Result<app::ProxyHeaders>&& r) {
    if (!r) return raise_error(r.error());
    return to_py(*r);
  }
};

struct ConnectSubprotocols {
  using Answer = std::optional<std::vector<std::string>>;
  static Prepared<core::Result<Answer>> prepare(PyObject* self, const Slots& slots) {
    std::uint16_t port = 0;
    if (!extract_port(slots[0], "port", port)) return std::nullopt;
    return app::connect_subprotocols_locked(holder_of(self), port);
  }
  static PyObject* convert(core::Result<Answer>&& r) {
    if (!r) return raise_error(r.error());
    // A direct session's answer is nullopt and becomes None; otherwise the list of subprotocols is
    // returned.
    return *r ? to_py(**r) : none();
  }
};

// ---- tunnels ----

struct TunnelStart {
  static Prepared<core::Result<std::shared_ptr<TunnelHandle>>> prepare(PyObject* self, const Slots& slots) {
    // Tunnel passes true and `port_forward` passes false. Their keyword tables differ only in
    // `verify_identity`, so each call's slots follow its own table.
    auto call = convert_serve_call(value_of<SessionClass>(self), slots, true);
    if (!call) return std::nullopt;
    return start_tunnel_locked(std::move(*call));
  }
  static PyObject* convert(core::Result<std::shared_ptr<TunnelHandle>>&& r) {
    if (!r) return raise_error(r.error());
    // An object that cannot be made drops the handle, which stops the loop.
    return tunnel_into_py(std::move(*r));
  }
};

struct PortForwardStart {
  static Prepared<core::Result<std::shared_ptr<PortForwardHandle>>> prepare(PyObject* self, const Slots& slots) {
    auto call = convert_serve_call(value_of<SessionClass>(self), slots, false);
    if (!call) return std::nullopt;
    return start_port_forward_locked(std::move(*call));
  }
  static PyObject* convert(core::Result<std::shared_ptr<PortForwardHandle>>&& r) {
    if (!r) return raise_error(r.error());
    // As with a tunnel, if the object cannot be made, the dropped handle stops the forward.
    return port_forward_into_py(std::move(*r));
  }
};

// ---- the surface ----

constexpr Param kDirectParams[] = {{"endpoint", true}, {"agent_token", true}};
// Four required positionals, then the two keywords of `kAttachKw`, so `Attach::prepare` reads
// slots 0 to 5 in this order.
constexpr Param kAttachParams[] = {{"region", true}, {"rozuzed_id", true}, {"endpoint", true}, {"agent_token", true}};
constexpr Param kAttachKw[] = {{"port", false}, {"request_timeout", false}};
constexpr Param kExecIdParam[] = {{"exec_id", true}};
constexpr Param kCommandParam[] = {{"command", true}};
// `run`'s keywords are `run_sync`'s without the wait.
constexpr Param kRunSyncKw[] = {
    {"timeout", false, "..."},
    {"shell", false, "..."},
    {"cwd", false},
    {"env", false},
    {"user", false},
    {"group", false},
    {"timeout_sec", false},
    {"stdin", false, "False"},
    {"exec_id", false},
    {"reap_group_on_exit", false, "False"},
    {"poweroff_on_exit", false, "False"},
    {"inherit_image_env", false, "False"},
};

// `run`'s keywords, with the callback first and the grace last, and no `stdin`.
constexpr Param kCompletionKw[] = {
    {"on_output", false, "None"},
    {"shell", false, "..."},
    {"cwd", false},
    {"env", false},
    {"user", false},
    {"group", false},
    {"timeout_sec", false},
    {"exec_id", false},
    {"reap_group_on_exit", false, "False"},
    {"poweroff_on_exit", false, "False"},
    {"inherit_image_env", false, "False"},
    {"client_grace_sec", false, "..."},
};

constexpr Param kReadyParams[] = {{"timeout", false, "..."}};
constexpr Param kIntervalParam[] = {{"interval", false, "None"}};
constexpr Param kKeepAwakeKw[] = {{"while_busy", false, "False"},
                                  {"max_duration", false, "None"},
                                  {"idle_window", false, "None"},
                                  {"tolerated_errors", false, "None"}};
// File transfer.
constexpr Param kPathParam[] = {{"path", true}};
constexpr Param kRemoteParam[] = {{"remote", true}};
constexpr Param kUploadFileParams[] = {{"path", true}, {"data", true}};
constexpr Param kUploadFileKw[] = {{"mode", false, "None"}};
constexpr Param kUploadTarParams[] = {{"remote", true}, {"archive", true}};
constexpr Param kDownloadDirParams[] = {{"remote", true}, {"local_dir", true}, {"globs", true}};
constexpr Param kLocalDirParam[] = {{"local_dir", true}};
constexpr Param kSyncDirKw[] = {{"full", false, "False"}, {"delete_timeout", false, "None"}};
constexpr Param kPortParam[] = {{"port", true}};
constexpr Param kGuestPortParam[] = {{"guest_port", true}};
constexpr Param kTunnelKw[] = {{"bind", false, "None"}, {"verify_identity", false, "None"}, {"max_connections", false, "None"}};
constexpr Param kForwardKw[] = {{"bind", false, "None"}, {"max_connections", false, "None"}};
constexpr Param kLineKw[] = {{"start_line", false, "None"}, {"end_line", false, "None"}};

// Dropping `timeout` shifts every exec keyword of `run` one slot earlier than in `run_sync`, which
// is why `Run` reads keywords from slot 1.
constexpr std::span<const Param> kRunKw = std::span<const Param>(kRunSyncKw).subspan(1);

// The output stream's five keywords, read by `extract_stream_keywords` from slot 12 of `spawn`'s
// call.
constexpr Param kOutputKw[] = {{"offset", false, "0"},
                               {"reconnect", false, "True"},
                               {"max_reconnects", false},
                               {"idle_timeout", false},
                               {"gap_policy", false}};

// `N` must equal the two lengths added together: for `kSpawnKw` that is 11 + 5 = 16. A larger `N`
// would leave default `Param`s at the end of the table.
template <std::size_t N>
constexpr std::array<Param, N> joined(std::span<const Param> a, std::span<const Param> b) {
  std::array<Param, N> out{};
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i];
  for (std::size_t i = 0; i < b.size(); ++i) out[a.size() + i] = b[i];
  return out;
}
// `run`'s keywords, then the output stream's.
constexpr auto kSpawnKw = joined<16>(kRunKw, kOutputKw);

// The start's cancellation note, shared by `run_async` and `spawn_async`.
constexpr const char* kStartCancelNote =
    ", with its keywords. Cancelling it before the daemon\nanswers may leave the exec started, under "
    "the `exec_id` the call was given or minted;\n`Session.exec(exec_id)` reaches it, which is why a "
    "caller that cancels passes one.";

// Every twin is aborted when cancelled, at its next suspension point; the guard it holds on
// a sandbox lock goes with it.
constexpr OnCancel kAbort = OnCancel::abort;

// Each entry ties a name to its body, its parameter table and its texts. `as_static` makes
// `direct` and `attach` callable on the class itself, and `with_twin` gives `run_to_completion`
// its own twin, which relays each chunk.
constexpr Member kSurface[] = {
    class_doc("One running RozuzED's control API, with the proxy auth handled for you."),
    type_slot<unary_entry<repr_body>>(Py_tp_repr),
    method<direct_body>("direct", args(kDirectParams),
                        "A session for a daemon reached directly, with no proxy headers.\n"
                        "The shape for a local binary, a test server, or a VM reached over a tunnel.\n\n"
                        "Nothing is sent and nothing is checked: an endpoint that cannot be reached or parsed\n"
                        "surfaces at the first request.")
        .as_static(),
    networked<Attach>("attach", args(kAttachParams, kAttachKw), kAbort,
                      "A session for an existing proxied VM, without bootstrapping again: no daemon request is\n"
                      "made, and proxy tokens are minted with the caller's AWS credentials.\n\n"
                      "This session owns its transport and\n"
                      "shares no sandbox lock; supervisors should attach separately for keepalives,\n"
                      "with a short `request_timeout`. Never publish or log `agent_token`.",
                      "Cancelling it leaves nothing behind: it sends no daemon request.")
        .as_static(),
    networked<Run>("run", args(kCommandParam, kRunKw), kAbort,
                   "Starts a command and returns its handle. Does not wait.\n\n"
                   "`command` is a list of arguments, or one string that is one argument (never split);\n"
                   "`shell=True` runs one script string with /bin/sh -c, a str names the shell. Without\n"
                   "`exec_id` an id is minted here; `Session.exec(exec_id)` reaches the exec later.",
                   kStartCancelNote),
    networked<Spawn>("spawn", args(kCommandParam, kSpawnKw), kAbort,
                     "Starts a command and returns it as two byte iterators, a `wait()`, and a `kill()`.\n\n"
                     "Read both sides, from two threads when a command writes much to both: each holds one "
                     "unread chunk, like a pipe.\n\n"
                     "`offset`, `reconnect`, `max_reconnects` (20 unless given) and `idle_timeout` (60 s\n"
                     "unless given) mean what they mean for `ExecHandle.stream`;\n"
                     "`gap_policy` \"error\" (the default) ends both iterators at an evicted byte range,\n"
                     "\"event\" records it on `gaps` and reads on.",
                     kStartCancelNote),
    method<exec_body>("exec", args(kExecIdParam),
                      "A handle on an exec started earlier, possibly by another process.\n"
                      "Nothing is checked against the daemon here: the handle's first poll finds out whether\n"
                      "the exec exists."),
    networked<RunSync>("run_sync", args(kCommandParam, kRunSyncKw), kAbort,
                       "Start, wait, ack. The one-shot shape, for when output is all you want.\n\n"
                       "`timeout` is the client's wait in seconds (300 unless given); `timeout_sec` is the\n"
                       "daemon's execution deadline, sent with the start. A wait that runs out raises\n"
                       "`TimeoutError` naming the exec id, and the exec keeps running.",
                       ", with its keywords. Cancelling it stops the wait, as a `timeout` would: the exec keeps "
                       "running and its output stays until acked."),
    // The twin relays each chunk to the coroutine, which calls `on_output` between its steps.
    networked<RunToCompletion>(
        "run_to_completion", args(kCommandParam, kCompletionKw), kAbort,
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
        .with_twin(&run_to_completion_twin),
    networked<Kill>("kill", args(kExecIdParam), kAbort,
                    "Signals an exec's whole process group. Returns whether anything was signalled."),
    networked<Procs>("procs", {}, kAbort,
                     "Process accounting: every registered exec with its group's live pids.\n\n"
                     "The daemon reads `/proc` itself, so this needs no `ps` in the guest. A `ProcGroup`\n"
                     "with `child_exited` and a non-empty `pids` is a command that finished while\n"
                     "something it backgrounded did not; pass its `exec_id` to `kill`."),
    networked<HealthRead>("health", {}, kAbort, "Unauthenticated liveness."),
    networked<WaitUntilReady>(
        "wait_until_ready", args(kReadyParams), kAbort,
        "Polls health until the daemon reports bootstrapped.\n\n"
        "`timeout` is in seconds (120 unless given). Connection errors on the way are expected\n"
        "rather than exceptional: a VM that has just reached RUNNING commonly refuses a connection\n"
        "or two before the proxy path is wired up, so they are waited out and the last one is named\n"
        "if the wait times out. A fatal error (a 401, say) ends the wait at once: retrying it until\n"
        "the deadline is what the split between retryable and fatal errors exists to prevent."),
    method<keep_awake_body>(
        "keep_awake", args(kIntervalParam, kKeepAwakeKw),
        "Keeps the VM awake by polling health from this process until stopped.\n\n"
        "The platform counts only requests through its endpoint proxy as activity, so a VM whose\n"
        "command works without client traffic is suspended once its idle window passes. `interval`\n"
        "defaults to a third of `idle_window` (the sandbox's, else 60 s), at most 20 s; `while_busy`\n"
        "ends the keepalive once no exec is running; `max_duration` ends it after that many seconds;\n"
        "`tolerated_errors` (3 unless given) retryable poll failures in a row are retried.\n"
        "A poll resumes a suspended VM: stop a keepalive on a session not held by a sandbox before\n"
        "suspending its VM by other means."),
    // File transfer.
    networked<UploadFile>("upload_file", args(kUploadFileParams, kUploadFileKw), kAbort,
                          "Writes one file, creating parents.\n\n"
                          "`data` is `bytes`; `mode` is the daemon's octal string such as \"0755\", a string\n"
                          "because an integer would be ambiguous between 0o755 and 755."),
    networked<UploadTar>("upload_tar", args(kUploadTarParams), kAbort,
                         "Extracts pre-built tar bytes under `remote`.\n\n"
                         "Packing is left to the caller, who knows which symlink and permission decisions the\n"
                         "tree needs; `sync_dir` is the method that packs a local tree."),
    networked<DownloadFile>("download_file", args(kPathParam, kLineKw), kAbort,
                            "Reads one file, or lines `start_line` through `end_line` of it.\n\n"
                            "Both bounds are 1-based and inclusive; the daemon slices, so only the selected\n"
                            "lines travel, and an `end_line` past the last line reads through the end."),
    networked<DownloadTar>("download_tar", args(kRemoteParam), kAbort, "The raw tar bytes of a remote tree."),
    networked<FileExists>("file_exists", args(kPathParam), kAbort,
                          "Whether a path exists, distinguishing absence from every other refusal.\n\n"
                          "A missing file is False; any other refusal is raised."),
    networked<DownloadDir>(
        "download_dir", args(kDownloadDirParams), kAbort,
        "Brings the files of a directory in the VM back under `local_dir`: the regular files\n"
        "`globs` select, and nothing else.\n\n"
        "Nothing under \".git\" comes back whatever the globs say, nothing lands outside\n"
        "`local_dir`, and links, special files and paths climbing out with \"..\" are skipped.",
        "The local writes run on the shared runtime, not\non the event loop."),
    networked<SyncDir>("sync_dir", args(kLocalDirParam, kSyncDirKw), kAbort,
                       "Syncs `local_dir` into the VM's `/workspace` once, uploading only what changed.\n\n"
                       "`full=True` ignores the VM's manifest and uploads everything; paths gone locally are\n"
                       "removed in the VM by one `rm` bounded by `delete_timeout` seconds (60 unless given).",
                       "The hashing and the local reads run on the shared\nruntime, not on the event loop."),
    // Connection credentials.
    networked<ConnectHeaders>(
        "connect_headers", args(kPortParam), kAbort,
        "Both proxy headers for `port`, so a caller can open its **own** connection.\n\n"
        "Minted through this session's token cache, so it\n"
        "does not burn a second control-plane call. A direct session answers `{}`,\n"
        "which is the true answer rather than a missing one.\n"
        "The answer carries a bearer credential: never log it."),
    networked<ConnectSubprotocols>(
        "connect_subprotocols", args(kPortParam), kAbort,
        "The three WebSocket subprotocols for `port`, in the order a handshake offers them.\n\n"
        "A RozuzED endpoint takes the credential and the port as `Sec-WebSocket-Protocol` values\n"
        "because a browser's WebSocket constructor cannot set a header; the platform strips all\n"
        "three before forwarding, so a server inside the VM never negotiates them. A direct\n"
        "session answers None. The answer carries a bearer credential: never log it."),
    // Tunnels.
    networked<TunnelStart>(
        "tunnel", args(kGuestPortParam, kTunnelKw), kAbort,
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
    networked<PortForwardStart>(
        "port_forward", args(kGuestPortParam, kForwardKw), kAbort,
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
  // Built on the first call and shared afterward; the instance size comes from the stored
  // `SessionHolder`.
  static const ClassSpec s = class_spec<kSurface>("tarnwick.Session", sizeof(Instance<app::SessionHolder>),
                                                  dealloc_entry<SessionClass>);
  return s;
}

// Each Python `Session` stores its own holder, moved in here.
PyObject* session_into_py(app::SessionHolder holder) { return make_object<SessionClass>(std::move(holder)); }

bool extract_session(PyObject* obj, const char* name, std::optional<app::SessionHolder>& out) {
  PyObject* o = nullptr;
  // `extract_instance` checks that the object is a `Session`; on refusal `out` is left as it was.
  if (!extract_instance(obj, name, class_type<SessionClass>(), o)) return false;
  // The caller gets its own copy of the holder, as every operation here does.
  out = value_of<SessionClass>(o);
  return true;
}

}  // namespace tarnwick::python
