/*
 * Syncs a local directory into the guest by manifest, and copies guest trees back. sync_dir reads
 * the guest's stored manifest, hashes the local tree, and uploads the changed entries as one tar
 * into the sync root. It then removes stale paths with a single rm in the guest and writes the new
 * manifest last, so a pass that fails midway leaves the old manifest and the next pass repeats the
 * work. download_dir fetches a tar and unpacks it locally. Every blocking workspace call goes
 * through off_loop.
 */
#include "app/session/workspace_sync.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/small_helpers.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

namespace {

using core::Result;

core::PathSet keys_of(const core::json::TextMap& map) {
  core::PathSet out;
  for (const auto& [k, v] : map) out.insert(out.end(), k);
  return out;
}

struct Changes {
  std::vector<std::string> changed;
  std::vector<std::string> gone;
};

// Each collection compared with its namesake only; both lists in byte order of the keys.
Changes compare(const Manifest& old, const Manifest& now) {
  Changes c;
  // A file counts as changed when it is new or its digest differs, a symlink when it is new or
  // retargeted, and a directory only when it is new.
  for (const auto& [k, digest] : now.files) {
    auto it = old.files.find(k);
    if (it == old.files.end() || it->second != digest) c.changed.push_back(k);
  }
  for (const auto& [k, target] : now.symlinks) {
    auto it = old.symlinks.find(k);
    if (it == old.symlinks.end() || it->second != target) c.changed.push_back(k);
  }
  for (const auto& k : now.dirs) {
    if (!old.dirs.contains(k)) c.changed.push_back(k);
  }
  core::PathSet files = keys_of(now.files);
  core::PathSet symlinks = keys_of(now.symlinks);
  core::PathSet dirs(now.dirs.begin(), now.dirs.end());
  // Whether each old key is stale is judged against all three collections of the new manifest
  // together.
  auto gone = [&](const std::string& k) {
    if (core::sync_entry_is_stale(files, symlinks, dirs, k)) c.gone.push_back(k);
  };
  for (const auto& [k, v] : old.files) gone(k);
  for (const auto& [k, v] : old.symlinks) gone(k);
  for (const auto& k : old.dirs) gone(k);
  std::sort(c.changed.begin(), c.changed.end());
  std::sort(c.gone.begin(), c.gone.end());
  return c;
}

// Why a removal that ran did not succeed.
std::string removal_reason(const ExecResult& result) {
  // No outcome gives "still running at the deadline", and empty stderr with code 2 gives "exit
  // Some(2)". Non-empty stderr takes precedence over the code, and no code at all gives "exit
  // None".
  if (!result.outcome) return "still running at the deadline";
  std::string_view err = core::trim_ascii(result.outcome->stderr_text);
  if (!err.empty()) return std::string(err);
  if (auto code = result.outcome->exit_code) return fmt::format("exit Some({})", *code);
  return "exit None";
}

core::TimeSpan plus_grace(core::TimeSpan t) {
  constexpr std::uint64_t kGrace = 30;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of overflowing. For example, {10 s, 5 ns} becomes {40 s, 5 ns}, and anything
  // above the maximum minus 30 s becomes the largest span.
  if (t.seconds > kMax - kGrace) return {kMax, 999'999'999};
  return {t.seconds + kGrace, t.nanos};
}

// One workspace call, run wherever the workspace lets blocking file I/O happen (a pool
// thread, when the operation runs on a runtime worker).
template <class T>
boost::asio::awaitable<T> off_loop(std::shared_ptr<const Workspace> workspace, std::move_only_function<T()> call) {
  // out and call are captured by reference. This frame stays suspended at the co_await until the
  // work has run, so both outlive it.
  std::optional<T> out;
  std::move_only_function<void()> work = [&out, &call] { out.emplace(call()); };
  co_await workspace->off_loop(std::move(work));
  co_return std::move(*out);
}

}  // namespace

bool deletable_key(std::string_view key) noexcept {
  if (key.empty() || key.starts_with('/') || core::path_has_backslash(key)) return false;
  // "rm -rf -- ." is refused by rm, so such a key would fail every later pass.
  if (key == "." || key.ends_with("/.")) return false;
  // Each '/'-separated part must be non-empty and not "..": "a/b" passes, while "a//b", "a/" and
  // "../x" fail. The loop runs until at equals the size, so a trailing slash yields an empty last
  // part.
  for (std::size_t at = 0; at <= key.size();) {
    std::size_t end = std::min(key.find('/', at), key.size());
    std::string_view part = key.substr(at, end - at);
    if (part.empty() || part == "..") return false;
    at = end + 1;
  }
  return true;
}

boost::asio::awaitable<Result<core::SyncReport>> sync_dir(std::shared_ptr<GuestCalls> guest,
                                                          std::shared_ptr<const Workspace> workspace,
                                                          std::filesystem::path local_dir, bool full,
                                                          core::TimeSpan delete_timeout) {
  std::optional<Manifest> old;
  if (!full) {
    // A missing manifest (NotFound) also means a full pass. Any other read failure ends the sync.
    auto bytes = co_await guest->read_guest_file(std::string(kSyncManifestPath));
    if (bytes) {
      // An unreadable manifest is no manifest: the pass sends everything.
      if (auto m = Manifest::read(*bytes)) old = std::move(*m);
    } else if (bytes.error().wire_kind() != core::DaemonErrorKind::NotFound) {
      co_return core::fail(std::move(bytes.error()));
    }
  }
  std::move_only_function<WorkspaceResult<Manifest>()> hash = [&] { return workspace->hash(local_dir); };
  auto now = co_await off_loop(workspace, std::move(hash));
  if (!now) co_return core::fail(now.error().to_error());

  core::SyncReport report;
  report.full = !old.has_value();
  Changes changes = compare(old ? *old : Manifest{}, *now);
  // A first pass still writes its manifest even when there is nothing to send.
  if (changes.changed.empty() && changes.gone.empty() && old) {
    report.unchanged = true;
    co_return report;
  }

  if (!changes.changed.empty()) {
    std::move_only_function<WorkspaceResult<PackedArchive>()> pack = [&] {
      return workspace->pack(local_dir, changes.changed);
    };
    auto packed = co_await off_loop(workspace, std::move(pack));
    if (!packed) co_return core::fail(packed.error().to_error());
    report.uploaded_bytes = packed->bytes.size();
    report.uploaded_members = packed->members;
    // The tar goes to the sync root, which is the directory the rm below also runs in.
    auto sent = co_await guest->upload_tar(std::string(kSyncRoot), std::move(packed->bytes));
    if (!sent) co_return core::fail(std::move(sent.error()));
  }

  std::vector<std::string> argv{"rm", "-rf", "--"};
  for (const std::string& k : changes.gone) {
    // Keys that fail deletable_key are counted instead of being passed to rm.
    if (deletable_key(k)) {
      argv.push_back(k);
    } else {
      ++report.refused_deletions;
    }
  }
  // Counted before argv is moved into the options; the 3 is the "rm -rf --" prefix.
  std::size_t deletable = argv.size() - 3;
  if (deletable > 0) {
    auto options = core::ExecOptions::make(guest->new_exec_id(), std::move(argv)).with_cwd(std::string(kSyncRoot));
    // The guest stops rm at delete_timeout, and the client waits 30 s longer through plus_grace.
    options.timeout = delete_timeout.as_seconds();
    auto ran = co_await guest->run_sync(std::move(options), plus_grace(delete_timeout));
    if (!ran) co_return core::fail(std::move(ran.error()));
    // No outcome means the command was still running at the deadline. A non-zero exit also fails.
    // Both happen before the manifest is written.
    if (!ran->outcome || ran->outcome->exit_code != 0) {
      co_return core::fail(core::Error::make(
          core::ErrorKind::ExecFailed,
          fmt::format("the in-guest removal of {} deleted path(s) failed: {}. The uploaded members landed; the guest "
                      "manifest was left as it was, so the next sync will order these deletions again.",
                      deletable, removal_reason(*ran))));
    }
    report.deleted = deletable;
  }

  // The manifest is written only after the upload and the removal have both succeeded.
  auto json = now->to_json();
  if (!json) co_return core::fail(std::move(json.error()));
  auto written = co_await guest->upload_file(std::string(kSyncManifestPath), std::move(*json));
  if (!written) co_return core::fail(std::move(written.error()));
  co_return report;
}

boost::asio::awaitable<Result<std::vector<core::DownloadedFile>>> download_dir(
    std::shared_ptr<GuestCalls> guest, std::shared_ptr<const Workspace> workspace, std::string remote,
    std::filesystem::path local_dir, std::vector<std::string> globs) {
  auto archive = co_await guest->download_tar(std::move(remote));
  if (!archive) co_return core::fail(std::move(archive.error()));
  using Written = WorkspaceResult<std::vector<core::DownloadedFile>>;
  // archive, local_dir and globs are captured by reference and stay alive across the awaited
  // unpack.
  std::move_only_function<Written()> unpack = [&] { return workspace->unpack(*archive, local_dir, globs); };
  auto written = co_await off_loop(workspace, std::move(unpack));
  if (!written) co_return core::fail(written.error().to_error());
  co_return std::move(*written);
}

}  // namespace tarnwick::app
