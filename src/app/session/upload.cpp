/*
 * Runs uploads for the session's default user. upload_identity probes that user once per session
 * and caches the answer. For root, the bytes are written in place. For any other user, the upload
 * goes through the script: prepare runs as root and returns a private stage, the payload is
 * written into the stage, handoff runs as root and gives the stage to the user, and install runs
 * as the user and moves the payload to the target. On failure the stage is removed by the user, or
 * by root while it is still root's own.
 */
#include "app/session/upload.hpp"

#include <tuple>

#include <fmt/format.h>

#include "app/session/exec.hpp"
#include "app/session/exec_id.hpp"
#include "app/session/files.hpp"
#include "app/session/road.hpp"
#include "core/small_helpers.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

using core::Error;
using core::ErrorKind;

// This is the guest's deadline for each hand-off command. kClientWait, twice as long, is the
// client-side bound passed to run_sync.
constexpr double kCommandDeadlineSeconds = 60.0;
constexpr core::TimeSpan kClientWait{120, 0};
constexpr std::string_view kSafePath = "/usr/sbin:/usr/bin:/sbin:/bin";

Error exec_failed(std::string message) { return Error::make(ErrorKind::ExecFailed, std::move(message)); }

// "/a/b" passes, while "/", "/a/" and the relative "a" fail, so the target always has a non-empty
// leaf name.
bool valid_target(std::string_view path) noexcept {
  return path.starts_with('/') && path != "/" && !path.ends_with('/');
}

boost::asio::awaitable<core::Result<UploadIdentity>> probe(Session session) {
  DaemonRequest health("GET", "/v1/health");
  health.headers.emplace_back(std::string(kTokenIntentHeader), "none");
  auto answer = co_await daemon_request(session.transport(), std::move(health));
  if (!answer) co_return core::fail(std::move(answer.error()));
  auto marker = answer->headers.find(std::string(kDefaultUserHeader));
  if (marker == answer->headers.end()) co_return UploadIdentity{};
  // A marker other than "1" fails outright instead of being treated as a root image and written in
  // place.
  if (marker->second != "1") co_return core::fail(exec_failed("invalid default user capability marker"));
  std::vector<std::string> argv{"/bin/sh", "-c", "id -u; id -g"};
  // With as_root false, the ids reported are those of the user that commands run as by default.
  auto ids = co_await run_handoff_command(std::move(session), std::move(argv), false);
  if (!ids) co_return core::fail(std::move(ids.error()));
  auto identity = read_identity_output(*ids);
  if (!identity) co_return core::fail(exec_failed("invalid default user identity"));
  co_return *identity;
}

// Steps 6 to 8 of a staged upload; `attempted` is set before the hand-off runs.
boost::asio::awaitable<core::Result<void>> stage_and_install(Session session, UploadRequest request,
                                                             std::string stage, std::string uid, std::string gid,
                                                             bool* attempted) {
  const bool file = request.variant == UploadRequest::Variant::File;
  std::string payload = fmt::format("{}/payload", stage);
  core::Result<void> written;
  if (file) {
    written = co_await put_file(session, std::move(payload), std::move(request.bytes), request.mode);
  } else {
    written = co_await put_tar(session, std::move(payload), std::move(request.bytes));
  }
  if (!written) co_return core::fail(std::move(written.error()));
  *attempted = true;
  std::vector<std::string> handoff_args{stage, std::move(uid), std::move(gid)};
  auto handed = co_await run_upload_script(session, "handoff", std::move(handoff_args), true);
  if (!handed) co_return core::fail(std::move(handed.error()));
  std::vector<std::string> install_args{std::move(stage), std::move(request.path)};
  auto installed =
      co_await run_upload_script(std::move(session), file ? "install-file" : "install-tar", std::move(install_args), false);
  if (!installed) co_return core::fail(std::move(installed.error()));
  co_return core::Result<void>{};
}

}  // namespace

core::ExecOptions handoff_options(std::string exec_id, std::vector<std::string> argv, bool as_root) {
  auto options = core::ExecOptions::make(std::move(exec_id), std::move(argv));
  options.cwd = std::string(1, '/');  // assigning the literal trips a false -Wrestrict in g++ 12
  // The script resets PATH itself; the rest keeps any shell from reading start-up files
  // or options out of the environment.
  options.env = {{"PATH", std::string(kSafePath)}, {"ENV", ""},       {"BASH_ENV", ""},  {"CDPATH", ""},
                 {"SHELLOPTS", ""},                {"BASHOPTS", ""}, {"GLOBIGNORE", ""}};
  options.timeout = kCommandDeadlineSeconds;
  // Without as_root no user is set, so the command runs as the image's default user.
  if (as_root) options.user = core::Principal(std::uint32_t{0});
  return options;
}

std::optional<UploadIdentity> read_identity_output(std::string_view output) {
  core::IdNumberReader reader(output);
  auto uid = core::parse_id_number(reader);
  auto gid = core::parse_id_number(reader);
  // A third number or a reader failure rejects the answer. For example, "1000\n1000\n" gives
  // (1000, 1000), while "1000\n1000\n7\n" gives nothing.
  if (!uid || !gid || core::parse_id_number(reader) || reader.failure()) return std::nullopt;
  return UploadIdentity{*uid, *gid};
}

std::optional<std::string> read_stage_output(std::string_view output) {
  std::string_view stage = core::trim_ascii(output);
  // "/tmp/.tarnwick-upload-Ab12\n" gives "/tmp/.tarnwick-upload-Ab12". The bare prefix, or a
  // suffix holding "/" or ".", gives nothing, so an accepted answer names one entry directly under
  // /tmp.
  if (!stage.starts_with(kStagePrefix) || stage.size() == kStagePrefix.size()) return std::nullopt;
  for (char c : stage.substr(kStagePrefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return std::nullopt;
  }
  return std::string(stage);
}

boost::asio::awaitable<core::Result<UploadIdentity>> upload_identity(Session session) {
  auto cell = session.upload_identity();
  if (auto known = cell->get()) co_return *known;
  // One probe at a time; whoever waited finds the cell filled, or probes again after a
  // failed attempt.
  auto guard = co_await cell->lock();
  if (auto known = cell->get()) co_return *known;
  auto probed = co_await probe(std::move(session));
  if (!probed) co_return core::fail(std::move(probed.error()));
  cell->set(*probed);
  co_return *probed;
}

boost::asio::awaitable<core::Result<std::string>> run_handoff_command(Session session, std::vector<std::string> argv,
                                                                      bool as_root) {
  // Each command gets a fresh exec id from the session's clock.
  auto options = handoff_options(new_exec_id(*session.clock()), std::move(argv), as_root);
  auto result = co_await run_sync(std::move(session), std::move(options), kClientWait);
  if (!result) co_return core::fail(std::move(result.error()));
  // A command that ran but did not exit cleanly becomes ExecFailed carrying its trimmed stderr.
  // Transport failures pass through unchanged.
  if (!result->ok()) {
    co_return core::fail(exec_failed(
        fmt::format("upload ownership handoff failed: {}", core::trim_ascii(result->stderr_text()))));
  }
  co_return std::string(result->stdout_text());
}

boost::asio::awaitable<core::Result<std::string>> run_upload_script(Session session, std::string operation,
                                                                    std::vector<std::string> args, bool as_root) {
  // The script text and its arguments travel as separate argv entries, so the path, uid and gid
  // are never parsed as shell source.
  std::vector<std::string> argv{"/bin/sh", "-c", std::string(upload_script()), "tarnwick-upload",
                                std::move(operation)};
  for (auto& a : args) argv.push_back(std::move(a));
  co_return co_await run_handoff_command(std::move(session), std::move(argv), as_root);
}

boost::asio::awaitable<core::Result<void>> upload_with_handoff(Session session, UploadRequest request) {
  auto identity = co_await upload_identity(session);
  if (!identity) co_return core::fail(std::move(identity.error()));
  const bool file = request.variant == UploadRequest::Variant::File;
  // Root needs no hand-off, because the daemon's own root write already has the right owner.
  if (identity->uid == 0) {
    if (file) co_return co_await put_file(std::move(session), std::move(request.path), std::move(request.bytes),
                                          std::move(request.mode));
    co_return co_await put_tar(std::move(session), std::move(request.path), std::move(request.bytes));
  }
  if (!valid_target(request.path)) {
    co_return core::fail(Error::invalid_arg("a non-root upload needs an absolute path without a trailing slash"));
  }
  std::string uid = std::to_string(identity->uid);
  std::string gid = std::to_string(identity->gid);
  // prepare runs as root with the target, uid and gid, and prints the stage it created.
  std::vector<std::string> prepare_args{request.path, uid, gid};
  auto prepared = co_await run_upload_script(session, "prepare", std::move(prepare_args), true);
  if (!prepared) co_return core::fail(std::move(prepared.error()));
  auto stage = read_stage_output(*prepared);
  // A prepare that failed, or that printed an unusable path, leaves no known stage to remove, so
  // these paths return without clean-up.
  if (!stage) co_return core::fail(exec_failed("invalid upload staging directory"));

  bool attempted = false;
  // session is passed by copy, not moved, because the clean-up below still needs it.
  auto done = co_await stage_and_install(session, std::move(request), *stage, std::move(uid), std::move(gid), &attempted);
  if (done) co_return done;
  // Clean-up outcomes are ignored: the failed step's error is the answer. Root removes a
  // stage only while it is provably still root's private one, that is before the hand-off.
  std::vector<std::string> cleanup_args{*stage};
  // cleanup_args is passed by copy so that root's attempt below can reuse it.
  auto cleaned = co_await run_upload_script(session, "cleanup", cleanup_args, false);
  if (!cleaned && !attempted) {
    std::ignore = co_await run_upload_script(session, "cleanup-private", std::move(cleanup_args), true);
  }
  co_return done;
}

}  // namespace tarnwick::app
