// daemon_call's "files" op: the guest file calls and uploads of one session, each entry run
// `concurrent` times at once (default 1), one outcome line per run in slot order.
//
// Entries: {"call": "put_file" | "upload_file", "path", "data" or "data_b64", "mode"},
// {"call": "put_tar" | "upload_tar", "path", "data_b64"}, {"call": "get_file" |
// "read_guest_file" | "download_tar" | "file_exists", "path"}, {"call": "run_upload_script",
// "operation", "args", "as_root"}, {"call": "sync_dir", "local", "full", "delete_timeout"},
// {"call": "download_dir", "path", "local", "globs"} (the workspace passes over the session's
// guest calls and the file-system workspace). Lines: {"ok": true} for the
// writes, {"ok": true, "body_b64", "size"} for the reads, {"ok": true, "exists"},
// {"ok": true, "stdout"}, the sync report's members, {"ok": true, "files"}, or the error.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/session/files.hpp"
#include "app/session/session_guest_calls.hpp"
#include "app/session/upload.hpp"
#include "app/session/workspace_sync.hpp"
#include "core/time_span.hpp"
#include "edges/workspace/fs_workspace.hpp"
#include "core/async/stop.hpp"
#include "core/text.hpp"
#include "tool_support.hpp"

namespace tarnwick::tools {

// A present "data_b64" key wins over "data". With neither key the data is empty. Text that fails
// strict decoding throws instead of producing an error line.
inline std::string file_call_data(const nlohmann::json& c) {
  if (!c.contains("data_b64")) return c.value("data", std::string());
  auto raw = core::base64_decode_strict(c["data_b64"].get<std::string>());
  if (!raw) throw std::runtime_error("daemon_call: data_b64 is not base64");
  return std::string(raw->begin(), raw->end());
}

// A failed read becomes the error line. On success "size" is the decoded byte count. For example,
// a body "abc" gives body_b64 "YWJj" and size 3.
inline nlohmann::json bytes_line(const core::Result<std::string>& r) {
  if (!r) return error_json(r.error());
  return {{"ok", true}, {"body_b64", core::base64_encode(*r)}, {"size", r->size()}};
}

// The write calls return no value, so their success line is just {"ok": true}.
inline nlohmann::json done_line(const core::Result<void>& r) {
  return r ? nlohmann::json{{"ok", true}} : error_json(r.error());
}

// The three calls that need no "path" are matched first, because they read other keys. Every later
// call requires "path", and at() throws when it is absent.
inline boost::asio::awaitable<nlohmann::json> file_call(app::Session session, nlohmann::json c) {
  const std::string call = c.at("call").get<std::string>();
  if (call == "run_upload_script") {
    std::vector<std::string> args = c.value("args", std::vector<std::string>{});
    // "args" defaults to an empty list and "as_root" to false. On success the script's stdout is
    // returned as text.
    auto r = co_await app::run_upload_script(session, c.at("operation").get<std::string>(), std::move(args),
                                             c.value("as_root", false));
    co_return r ? nlohmann::json{{"ok", true}, {"stdout", *r}} : error_json(r.error());
  }
  if (call == "sync_dir") {
    auto guest = app::session_guest_calls(session);
    // Each sync builds its own file-system workspace and takes a fresh copy of the session's guest
    // calls.
    auto ws = std::make_shared<const edges::FsWorkspace>();
    // "delete_timeout" defaults to 60 seconds. A value the checked conversion rejects returns an
    // error line before any sync work starts.
    auto seconds = core::seconds_to_duration_checked(c.value("delete_timeout", 60.0), "delete_timeout");
    if (!seconds) co_return error_json(seconds.error());
    auto r = co_await app::sync_dir(std::move(guest), std::move(ws), c.at("local").get<std::string>(),
                                    c.value("full", false), *seconds);
    if (!r) co_return error_json(r.error());
    // The sync report's members are copied one for one into the line beside "ok".
    co_return nlohmann::json{{"ok", true},          {"uploaded_bytes", r->uploaded_bytes},
                             {"uploaded_members", r->uploaded_members}, {"deleted", r->deleted},
                             {"refused_deletions", r->refused_deletions}, {"full", r->full},
                             {"unchanged", r->unchanged}};
  }
  if (call == "download_dir") {
    auto guest = app::session_guest_calls(session);
    auto ws = std::make_shared<const edges::FsWorkspace>();
    std::vector<std::string> globs = c.value("globs", std::vector<std::string>{});
    auto r = co_await app::download_dir(std::move(guest), std::move(ws), c.at("path").get<std::string>(),
                                        c.at("local").get<std::string>(), std::move(globs));
    if (!r) co_return error_json(r.error());
    nlohmann::json files = nlohmann::json::array();
    // Each downloaded file is listed with its path and size, in the order download_dir returned
    // them.
    for (const auto& f : *r) files.push_back({{"path", f.path}, {"size", f.size}});
    co_return nlohmann::json{{"ok", true}, {"files", files}};
  }
  std::string path = c.at("path").get<std::string>();
  std::optional<std::string> mode;
  // A null "mode" counts as absent. Only put_file and upload_file receive the mode.
  if (c.contains("mode") && !c["mode"].is_null()) mode = c["mode"].get<std::string>();
  if (call == "put_file") co_return done_line(co_await app::put_file(session, path, file_call_data(c), mode));
  if (call == "upload_file") co_return done_line(co_await app::upload_file(session, path, file_call_data(c), mode));
  // The tar calls take no mode, and their data goes through the same data/data_b64 decoding as
  // single files.
  if (call == "put_tar") co_return done_line(co_await app::put_tar(session, path, file_call_data(c)));
  if (call == "upload_tar") co_return done_line(co_await app::upload_tar(session, path, file_call_data(c)));
  if (call == "get_file") co_return bytes_line(co_await app::get_file(session, path));
  if (call == "read_guest_file") co_return bytes_line(co_await app::read_guest_file(session, path));
  if (call == "download_tar") co_return bytes_line(co_await app::download_tar(session, path));
  if (call == "file_exists") {
    auto r = co_await app::file_exists(session, path);
    co_return r ? nlohmann::json{{"ok", true}, {"exists", *r}} : error_json(r.error());
  }
  // An unmatched call name throws instead of returning an error line.
  throw std::runtime_error("daemon_call: unknown file call " + call);
}

// One batch is shared by every concurrent run of a single entry. The mutex guards "lines" and
// "left". "lines" has one slot per run, and "left" counts the runs still unfinished.
struct FileBatch {
  std::mutex mutex;
  std::vector<nlohmann::json> lines;
  std::size_t left = 0;
  core::StopSignal done;
};

inline boost::asio::awaitable<void> file_call_into(std::shared_ptr<FileBatch> batch, std::size_t slot,
                                                   app::Session session, nlohmann::json c) {
  // The call is awaited before the lock is taken, so the runs overlap. The lock only guards
  // storing the result.
  auto line = co_await file_call(std::move(session), std::move(c));
  std::lock_guard lock(batch->mutex);
  batch->lines[slot] = std::move(line);
  // Whichever run finishes last triggers "done". Each result sits at its own slot index, so the
  // output keeps slot order whatever the completion order.
  if (--batch->left == 0) batch->done.trigger();
}

// Entries run strictly one after another. Only the copies within a single entry run at once.
inline boost::asio::awaitable<std::vector<nlohmann::json>> file_calls(app::Session session, nlohmann::json entries) {
  std::vector<nlohmann::json> lines;
  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& c : entries) {
    auto batch = std::make_shared<FileBatch>();
    // "concurrent" defaults to 1. For example, concurrent 3 sizes the batch to three slots, sets
    // left to 3, and spawns runs 0, 1 and 2.
    const std::size_t n = c.value("concurrent", std::size_t{1});
    batch->lines.resize(n);
    batch->left = n;
    for (std::size_t i = 0; i < n; ++i) {
      // Each run gets its own copy of the session and of the entry's JSON, because the parameters
      // are taken by value.
      auto one = file_call_into(batch, i, session, c);
      boost::asio::co_spawn(ex, std::move(one), boost::asio::detached);
    }
    // This waits for the last run of the entry before the next entry starts, so runs of different
    // entries never overlap.
    co_await batch->done.async_wait(boost::asio::use_awaitable);
    for (auto& line : batch->lines) {
      // Every outcome line is tagged with the entry's call name, so the caller can match lines to
      // entries.
      line["call"] = c.at("call");
      lines.push_back(std::move(line));
    }
  }
  co_return lines;
}

}  // namespace tarnwick::tools
