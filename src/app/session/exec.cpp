/*
 * Builds and sends the daemon requests for one exec's whole life. start_exec checks the id, turns
 * the options into a JSON start body, and may first probe /v1/health for power-off support. It
 * then posts to /v1/exec/start and returns an ExecHandle that pairs the id with the session's
 * transport. Every later per-exec call goes through exec_path, so each id is checked and
 * percent-encoded the same way, and exec_call does the shared request-and-decode step. wait_exec
 * polls on the transport's clock until the phase leaves running or the deadline passes;
 * wait_and_ack and run_sync add an ack on top.
 */
#include "app/session/exec.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/session/health.hpp"
#include "app/session/road.hpp"
#include "core/checks.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

using core::Error;
using core::ErrorKind;

// Upper bound on the pause between polls in wait_exec, given as seconds then nanoseconds; the
// final pause is shortened to the time left before the deadline.
constexpr core::TimeSpan kWaitPause{1, 0};

// Every serialization refusal gets this InvalidArg prefix, so the message always starts the same
// way.
core::Error unserializable(std::string_view reason) {
  return Error::invalid_arg(fmt::format("the start request will not serialize: {}", reason));
}

// A principal is either a numeric id or a name. A numeric id is written as a JSON number, a name
// as a JSON string, and an absent principal as a bare null token written after the key.
void write_principal(core::json::Writer& w, const std::optional<core::Principal>& p) {
  if (!p) {
    for (char c : std::string_view("null")) w.raw(c);
  } else if (const auto* id = std::get_if<std::uint32_t>(&*p)) {
    w.u64(*id);
  } else {
    w.string(std::get<std::string>(*p));
  }
}

// Emits the text unescaped, so it may only carry ready JSON tokens such as null or the timeout
// number from float_debug.
void write_literal(core::json::Writer& w, std::string_view text) {
  for (char c : text) w.raw(c);
}

// An empty id gets its own message; every other segment rule is left to require_path_segment.
core::Result<void> require_exec_id(std::string_view exec_id) {
  if (exec_id.empty()) {
    return core::fail(Error::invalid_arg(
        "exec_id is empty, which names no exec: pass the id the exec was started with."));
  }
  return core::require_path_segment("exec_id", exec_id);
}

// An empty body means no content-type header and no body, which is what poll, ack and kill send.
// Only stdin passes a body. The answer is decoded as T.
template <class T>
boost::asio::awaitable<core::Result<T>> exec_call(ExecHandle handle, std::string method, std::string suffix,
                                                  std::string body = {}) {
  auto path = exec_path(handle.exec_id, suffix);
  // A bad id fails here, before any request is built or sent.
  if (!path) co_return core::fail(std::move(path.error()));
  DaemonRequest request(method, std::move(*path));
  if (!body.empty()) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
  }
  co_return co_await daemon_json<T>(handle.transport, std::move(request));
}

}  // namespace

// For example, id "a b" with suffix "/ack" gives "/v1/exec/a%20b/ack"; the encoding keeps a slash
// in the id from splitting the path.
core::Result<std::string> exec_path(std::string_view exec_id, std::string_view suffix) {
  if (auto ok = require_exec_id(exec_id); !ok) return core::fail(std::move(ok.error()));
  return fmt::format("/v1/exec/{}{}", core::percent_encode_component(exec_id), suffix);
}

// The timeout text starts as null. NaN and negative infinity are refused. Positive infinity stays
// null, meaning no deadline, and only a finite value is written as a number. Members then go out
// in a fixed order, with poweroff_on_exit as the only optional one.
core::Result<std::string> exec_start_body(const core::ExecOptions& o) {
  std::string timeout_text = "null";
  if (o.timeout) {
    const double t = *o.timeout;
    if (std::isnan(t)) return core::fail(unserializable("timeout_sec is NaN, which has no JSON form"));
    if (std::isinf(t) && t < 0) {
      return core::fail(unserializable("timeout_sec is negative infinity, which has no JSON form"));
    }
    if (std::isfinite(t)) timeout_text = core::float_debug(t);
  }
  core::json::Writer w;
  core::json::JsonMapWriter m(w);
  m.text("exec_id", o.exec_id);
  m.strings("command", o.argv);
  m.key("shell");
  // shell is a variant of a bool or a string, and each is written as its own JSON type.
  if (const auto* flag = std::get_if<bool>(&o.shell)) {
    w.boolean(*flag);
  } else {
    w.string(std::get<std::string>(o.shell));
  }
  m.key("cwd");
  if (o.cwd) {
    w.string(*o.cwd);
  } else {
    write_literal(w, "null");
  }
  // The options' env is copied into a TextMap and written as a JSON object.
  m.text_map("env", core::json::TextMap(o.env.begin(), o.env.end()));
  m.key("user");
  write_principal(w, o.user);
  m.key("group");
  write_principal(w, o.group);
  m.key("timeout_sec");
  write_literal(w, timeout_text);
  m.boolean("stdin", o.stdin_open);
  m.boolean("reap_group_on_exit", o.reap_group_on_exit);
  // Written only when true, so a false flag leaves the body at 11 members.
  if (o.poweroff_on_exit) m.boolean("poweroff_on_exit", true);
  m.boolean("inherit_image_env", o.inherit_image_env);
  m.end();
  // Writer errors are checked once at the end; the writer's message becomes the reason after the
  // shared prefix.
  if (!w.ok()) return core::fail(unserializable(*w.error()));
  return w.take();
}

boost::asio::awaitable<core::Result<ExecHandle>> start_exec(Session session, core::ExecOptions options) {
  // The id is checked and the body is built before any network call, so either refusal costs no
  // request.
  if (auto ok = core::require_path_segment("exec_id", options.exec_id); !ok) co_return core::fail(std::move(ok.error()));
  auto body = exec_start_body(options);
  if (!body) co_return core::fail(std::move(body.error()));
  // Power-off needs the daemon's support. An unauthenticated GET /v1/health must answer the header
  // tarnwick-poweroff-on-exit with exactly "1". A missing header or any other value refuses the
  // start, and a failed health request is returned as it came.
  if (options.poweroff_on_exit) {
    DaemonRequest health("GET", "/v1/health");
    health.headers.emplace_back(std::string(kTokenIntentHeader), "none");
    auto answer = co_await daemon_request(session.transport(), std::move(health));
    if (!answer) co_return core::fail(std::move(answer.error()));
    auto marker = answer->headers.find("tarnwick-poweroff-on-exit");
    if (marker == answer->headers.end() || marker->second != "1") {
      co_return core::fail(Error::invalid_arg("poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT"));
    }
  }
  DaemonRequest request("POST", "/v1/exec/start");
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(*body);
  auto started = co_await daemon_json<StartResponse>(session.transport(), std::move(request));
  if (!started) co_return core::fail(std::move(started.error()));
  // The daemon's id wins; an empty answered id falls back to the one sent, so no id is ever minted
  // here.
  std::string id = started->exec_id.empty() ? std::move(options.exec_id) : std::move(started->exec_id);
  co_return ExecHandle{std::move(id), session.transport()};
}

boost::asio::awaitable<core::Result<ExecResult>> run_sync(Session session, core::ExecOptions options,
                                                          core::TimeSpan timeout) {
  auto handle = co_await start_exec(std::move(session), std::move(options));
  if (!handle) co_return core::fail(std::move(handle.error()));
  co_return co_await wait_and_ack(std::move(*handle), timeout);
}

boost::asio::awaitable<core::Result<ExecResult>> poll_exec(ExecHandle handle) {
  co_return co_await exec_call<ExecResult>(std::move(handle), "GET", "");
}

boost::asio::awaitable<core::Result<ExecResult>> ack_exec(ExecHandle handle) {
  co_return co_await exec_call<ExecResult>(std::move(handle), "POST", "/ack");
}

// The deadline is fixed once from the clock's elapsed time. The first poll happens at once, and
// the deadline is checked only after each poll, so even a zero timeout polls once.
boost::asio::awaitable<core::Result<ExecResult>> wait_exec(ExecHandle handle, core::TimeSpan timeout) {
  if (auto ok = require_exec_id(handle.exec_id); !ok) co_return core::fail(std::move(ok.error()));
  const auto clock = handle.transport->clock();
  const core::TimeSpan deadline = deadline_after(clock->elapsed(), timeout);
  // Names the state in the timeout message: "unknown" until a poll succeeds and reports running.
  std::string_view last = "unknown";
  for (;;) {
    auto record = co_await poll_exec(handle);
    if (record) {
      // Exited and acked both end the wait with that record; nothing is acked here.
      if (record->phase != Phase::Running) co_return std::move(*record);
      last = "running";
    } else if (record.error().kind() != ErrorKind::Retryable) {
      co_return core::fail(std::move(record.error()));
    }
    const auto now = clock->elapsed();
    // Trace for a 2.5 s timeout with instant polls: poll at 0, sleep 1; poll at 1, sleep 1; poll
    // at 2, sleep min(1, 0.5) = 0.5; poll at 2.5, which now meets the deadline, so a record still
    // running yields ExecTimeout.
    if (now >= deadline) {
      co_return core::fail(Error::from_wire(
          core::DaemonErrorKind::ExecTimeout,
          fmt::format("exec {} was still {} after {}s; the record and its output are untouched and can be re-polled",
                      handle.exec_id, last, timeout.seconds)));
    }
    co_await clock->sleep(std::min(kWaitPause, time_left(now, deadline)));
  }
}

boost::asio::awaitable<core::Result<ExecResult>> wait_and_ack(ExecHandle handle, core::TimeSpan timeout) {
  // The handle is copied into the wait so it can still be moved into the ack. An already-acked
  // record comes back without a second ack.
  auto waited = co_await wait_exec(handle, timeout);
  if (!waited) co_return core::fail(std::move(waited.error()));
  if (waited->phase == Phase::Acked) co_return std::move(*waited);
  co_return co_await ack_exec(std::move(handle));
}

boost::asio::awaitable<core::Result<StdinAck>> write_stdin(ExecHandle handle, std::string data, bool eof) {
  // The owned string lives in this coroutine frame for the whole inner co_await, so the lent view
  // stays valid.
  co_return co_await write_stdin_lent(std::move(handle), data, eof);
}

boost::asio::awaitable<core::Result<StdinAck>> write_stdin_shared(ExecHandle handle, core::SharedBytes data, bool eof) {
  // The shared bytes are held by this frame until the inner request has finished.
  co_return co_await write_stdin_lent(std::move(handle), data.view(), eof);
}

// Sends one object with "data_b64" and "signal". Empty data sends null rather than an empty
// string, and eof sends "eof". For example, data "hi" with eof gives data_b64 "aGk=" and signal
// "eof" in one request.
boost::asio::awaitable<core::Result<StdinAck>> write_stdin_lent(ExecHandle handle, std::string_view data, bool eof) {
  core::json::Writer w;
  core::json::JsonMapWriter m(w);
  m.key("data_b64");
  if (data.empty()) {
    write_literal(w, "null");
  } else {
    w.string(core::base64_encode(data));
  }
  m.key("signal");
  if (eof) {
    w.string("eof");
  } else {
    write_literal(w, "null");
  }
  m.end();
  co_return co_await exec_call<StdinAck>(std::move(handle), "POST", "/stdin", w.take());
}

boost::asio::awaitable<core::Result<bool>> kill_exec(ExecHandle handle) {
  // Only the daemon's killed flag is returned; its exec_id is dropped.
  auto answer = co_await exec_call<KillResponse>(std::move(handle), "POST", "/kill");
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return answer->killed;
}

boost::asio::awaitable<core::Result<bool>> kill_in_session(Session session, std::string exec_id) {
  ExecHandle handle{std::move(exec_id), session.transport()};  // no braces inside a co_await
  co_return co_await kill_exec(std::move(handle));
}

boost::asio::awaitable<core::Result<std::vector<ProcGroup>>> list_procs(Session session) {
  // GET /v1/procs decoded as ProcsResponse; only its process-group list is returned.
  auto answer = co_await daemon_json<ProcsResponse>(session.transport(), DaemonRequest("GET", "/v1/procs"));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return std::move(answer->procs);
}

boost::asio::awaitable<core::Result<std::unique_ptr<ChunkStream>>> open_exec_stream(ExecHandle handle,
                                                                                   std::uint64_t cursor,
                                                                                   core::TimeSpan idle_timeout) {
  auto path = exec_path(handle.exec_id, fmt::format("/stream?offset={}", cursor));
  if (!path) co_return core::fail(std::move(path.error()));
  // This path does not go through daemon_json, so credentials are fetched here explicitly with a
  // default TokenIntent.
  auto credentials = co_await auth_headers(handle.transport, TokenIntent{});
  if (!credentials) co_return core::fail(std::move(credentials.error()));
  // The secrets are taken before the credential headers are moved into the request, so they can be
  // handed to status classification.
  const std::vector<std::string> secrets = credential_secrets(*credentials);
  DaemonRequest request("GET", *path);
  request.headers = std::move(*credentials);
  request.headers.emplace_back("accept", "text/event-stream");
  auto opened = co_await handle.transport->backend()->open_stream(std::move(request), idle_timeout);
  if (!opened) co_return core::fail(std::move(opened.error()));
  // The status, headers and body prefix already received are wrapped as a DaemonResponse, so
  // classify_daemon_status judges the stream's head like any other answer. Only a head it does not
  // refuse hands over the chunk stream.
  DaemonResponse head{opened->status, opened->headers, std::move(opened->body_prefix)};
  if (auto refused = classify_daemon_status(head, "GET", *path, secrets)) co_return core::fail(std::move(*refused));
  co_return std::move(opened->chunks);
}

}  // namespace tarnwick::app
