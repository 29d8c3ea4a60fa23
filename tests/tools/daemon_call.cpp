// Test-only: sends raw requests down the daemon road of a direct or proxied session (built
// through the system adapters, so the real HTTP backend and runtime clock) and prints each
// outcome as one JSON line, then the session's proxy_mint_count.
//
//   echo '{"endpoint": "http://127.0.0.1:8080", "agent_token": "t",
//          "requests": [{"method": "GET", "path": "/v1/procs", "concurrent": 3}]}' | daemon_call
//
// Input members: endpoint, agent_token, request_timeout (seconds, default 60), port (default
// 9000), proxied ({"rozuzed_id": ..., "region": ...}: mint through the control plane the
// environment reaches), and op:
// - "requests" (the default): each entry of `requests` (method, path, headers as [name, value]
//   pairs, body, timeout in seconds, concurrent: that many copies sent at once) in order;
// - "stream": `stream` (method, path, headers, idle in seconds) opened with the backend's
//   open_stream; prints the head, then each pull until the end;
// - "base_url": prints the backend's base URL;
// - "calls": each entry of `calls` in order, one line each; an entry's "call" names it:
//   "start" (options: the start body's members; prints the handle's exec_id), "run_sync"
//   (options, timeout), "poll", "ack", "kill", "wait", "wait_and_ack" (exec_id, timeout),
//   "stdin" (exec_id, data, eof), "procs", "sleep" (seconds), "health", "wait_until_ready"
//   (timeout), "keepalive" (options: interval, idle_window, max_duration, tolerated_errors,
//   while_busy; then "stop", "drop" or "wait" after `after` seconds, a wait bounded by
//   `wait_timeout` when given; prints the report, the error, or for a drop or a wait that
//   answered nothing {"ok": true, "outcome": null}), "stream" (stream: the output stream's
//   options; one line per item, then {"end": true, "items", "bytes"}; quiet: only errors
//   and that end line), "spawn" (stream, policy "error" or
//   "event", read: "both" at once or "stdout" first; prints each side's bytes and error and
//   the gaps), "run_to_completion" (timeout_sec, client_grace, stream; consumer: null for
//   none, or {"fail_at": n, "delay": seconds per chunk}; prints the assembled result and the
//   chunks delivered). "repeat": n on an entry runs it n times and adds to its last line
//   the wall and process CPU seconds of all n. An entry without exec_id
//   addresses the exec the last start answered;
// - "files": each entry of `files` (see daemon_files.hpp).
// Outcome lines: {"ok": true, "status", "headers", "body", "body_size", "elapsed_ms"} or
// {"ok": false, "kind", "wire_kind", "message", "elapsed_ms"}; the last line is
// {"proxy_mint_count": n or null}.
#include <chrono>
#include <ctime>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/control/proxy_token.hpp"
#include "app/session/road.hpp"
#include "app/session/session.hpp"
#include "core/async/stop.hpp"
#include "core/text.hpp"
#include "core/time_span.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/daemon/build_default.hpp"
#include "edges/daemon/http_backend.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "daemon_exec.hpp"
#include "daemon_files.hpp"
#include "tool_support.hpp"

namespace {

using namespace tarnwick;
using nlohmann::json;
namespace asio = boost::asio;
using tools::error_json;
using Clock = std::chrono::steady_clock;

json headers_json(const app::ResponseHeaders& headers) {
  json out = json::object();
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

json outcome_json(const core::Result<app::DaemonResponse>& r, Clock::duration took) {
  json out = r ? json{{"ok", true},
                      {"status", r->status},
                      {"headers", headers_json(r->headers)},
                      {"body", core::utf8_lossy(r->body)},
                      {"body_size", r->body.size()}}
               : error_json(r.error());
  out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return out;
}

core::TimeSpan seconds(const json& v) {
  auto span = core::seconds_to_duration_checked(v.get<double>(), "daemon_call");
  if (!span) throw std::runtime_error(span.error().message());
  return *span;
}

app::DaemonRequest request_of(const json& in) {
  app::DaemonRequest r(in.value("method", std::string("GET")), in.at("path").get<std::string>());
  for (const auto& pair : in.value("headers", json::array())) r.headers.emplace_back(pair.at(0), pair.at(1));
  r.body = in.value("body", std::string());
  if (in.contains("timeout")) r.timeout = seconds(in["timeout"]);
  return r;
}

// N requests in flight at once; each lands in its own slot.
struct Batch {
  std::mutex mutex;
  std::vector<json> outcomes;
  std::size_t left = 0;
  core::StopSignal done;
};

asio::awaitable<void> send_one(std::shared_ptr<Batch> batch, std::size_t slot,
                               std::shared_ptr<app::SessionTransport> transport, app::DaemonRequest request) {
  auto began = Clock::now();
  auto r = co_await app::daemon_request(std::move(transport), std::move(request));
  auto line = outcome_json(r, Clock::now() - began);
  std::lock_guard lock(batch->mutex);
  batch->outcomes[slot] = std::move(line);
  if (--batch->left == 0) batch->done.trigger();
}

asio::awaitable<std::vector<json>> send_batch(std::shared_ptr<app::SessionTransport> transport, json entry) {
  auto batch = std::make_shared<Batch>();
  std::size_t n = entry.value("concurrent", std::size_t{1});
  batch->outcomes.resize(n);
  batch->left = n;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    auto one = send_one(batch, i, transport, request_of(entry));
    asio::co_spawn(ex, std::move(one), asio::detached);
  }
  co_await batch->done.async_wait(asio::use_awaitable);
  co_return std::move(batch->outcomes);
}

asio::awaitable<std::vector<json>> stream(std::shared_ptr<app::SessionTransport> transport, json in) {
  std::vector<json> lines;
  auto request = request_of(in);
  auto credentials = co_await app::auth_headers(transport, app::TokenIntent{});
  if (!credentials) {
    lines.push_back(error_json(credentials.error()));
    co_return lines;
  }
  request.headers.insert(request.headers.begin(), credentials->begin(), credentials->end());
  auto opened = co_await transport->backend()->open_stream(std::move(request), seconds(in.at("idle")));
  if (!opened) {
    lines.push_back(error_json(opened.error()));
    co_return lines;
  }
  lines.push_back(json{{"status", opened->status},
                       {"headers", headers_json(opened->headers)},
                       {"body_prefix", core::utf8_lossy(opened->body_prefix)}});
  // Pulls until the end, and once more after it to show that the end stays.
  for (int ends = 0; ends < 2;) {
    auto began = Clock::now();
    auto piece = co_await opened->chunks->next();
    json line;
    if (!piece) {
      line = error_json(piece.error());
    } else if (!*piece) {
      line = json{{"end", true}};
      ++ends;
    } else {
      line = json{{"chunk", core::utf8_lossy(**piece)}};
    }
    line["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    lines.push_back(std::move(line));
  }
  co_return lines;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One side of a spawn read to its end: its bytes and its error.
asio::awaitable<json> drain(app::ByteChannel side) {
  std::string bytes;
  json error = nullptr;
  for (;;) {
    auto [ec, item] = co_await side.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !item || std::holds_alternative<app::ByteEnd>(*item)) break;
    if (auto* e = std::get_if<core::Error>(&*item)) {
      error = tools::error_json(*e);
    } else {
      bytes += std::get<std::string>(*item);
    }
  }
  co_return json{{"data", core::utf8_lossy(bytes)}, {"size", bytes.size()}, {"error", error}};
}

asio::awaitable<json> spawn(app::ExecHandle handle, const json& c) {
  app::ByteChannel out, err;
  auto gaps = std::make_shared<app::SharedGaps>();
  auto policy = c.value("policy", std::string("error")) == "event" ? app::GapPolicy::Event : app::GapPolicy::Error;
  auto ex = co_await asio::this_coro::executor;
  auto split = app::split_exec_output(handle, tools::stream_options_of(c.value("stream", json::object())), policy, out,
                                      err, gaps);
  asio::co_spawn(ex, std::move(split), asio::detached);
  json sides;
  if (c.value("read", std::string("both")) == "stdout") {
    sides["stdout"] = co_await drain(out);
    sides["stderr"] = co_await drain(err);
  } else {
    auto late = asio::co_spawn(ex, drain(err), asio::use_awaitable);
    sides["stdout"] = co_await drain(out);
    sides["stderr"] = co_await std::move(late);
  }
  json list = json::array();
  const auto recorded = gaps->snapshot().value();
  for (const auto& g : recorded) {
    list.push_back(json{{"start", g.start}, {"end", g.end},
                        {"stream", g.stream ? json(std::string(app::stream_kind_name(*g.stream))) : json(nullptr)}});
  }
  co_return json{{"ok", true}, {"stdout", sides["stdout"]}, {"stderr", sides["stderr"]}, {"gaps", list}};
}

asio::awaitable<json> complete(app::ExecHandle handle, const json& c) {
  app::CompletionOptions o;
  o.client_grace = tools::span_of(c.value("client_grace", json(60.0)));
  o.deadline = c.contains("timeout_sec") ? tools::span_of(json(c["timeout_sec"].get<double>() + o.client_grace.as_seconds()))
                                         : core::TimeSpan{28800, 0};
  o.stream = tools::stream_options_of(c.value("stream", json::object()));
  auto chunks = std::make_shared<json>(json::array());
  app::OutputSink sink;
  const json consumer = c.value("consumer", json(nullptr));
  if (!consumer.is_null()) {
    const auto fail_at = consumer.value("fail_at", std::size_t{0});
    const auto delay = tools::span_of(consumer.value("delay", json(0.0)));
    auto clock = handle.transport->clock();
    sink = [chunks, fail_at, delay, clock](app::OutputChunk chunk) -> asio::awaitable<bool> {
      if (delay != core::TimeSpan{}) co_await clock->sleep(delay);
      chunks->push_back(core::utf8_lossy(chunk.data));
      co_return fail_at == 0 || chunks->size() < fail_at;
    };
  }
  auto r = co_await app::run_to_completion(handle, o, std::move(sink));
  json out = r ? tools::assembled_json(*r) : tools::error_json(r.error());
  out["chunks"] = *chunks;
  co_return out;
}

// One entry of "calls"; `last` is the id of the exec the last start answered.
// `keep`: the answer is wanted. Repeats before the last one only make their call; writing
// out every answer would time the tool rather than the client.
asio::awaitable<std::vector<json>> one_call(app::Session& session, const json& c, std::string& last, bool keep) {
  using namespace tools;
  const std::string call = c.at("call").get<std::string>();
  const std::string id = c.value("exec_id", last);
  app::ExecHandle handle{id, session.transport()};
  const auto result = [keep](const app::ExecResult& r) { return keep ? exec_result_json(r) : json{{"ok", true}}; };
  std::vector<json> lines;
  if (call == "start") {
    auto h = co_await app::start_exec(session, exec_options_of(c.at("options")));
    if (h) last = h->exec_id;
    lines.push_back(answer_json(h, [](const app::ExecHandle& x) { return json{{"ok", true}, {"exec_id", x.exec_id}}; }));
  } else if (call == "run_sync") {
    lines.push_back(answer_json(
        co_await app::run_sync(session, exec_options_of(c.at("options")), span_of(c.value("timeout", json(60.0)))),
        result));
  } else if (call == "poll") {
    lines.push_back(answer_json(co_await app::poll_exec(handle), result));
  } else if (call == "ack") {
    lines.push_back(answer_json(co_await app::ack_exec(handle), result));
  } else if (call == "wait") {
    lines.push_back(answer_json(co_await app::wait_exec(handle, span_of(c.value("timeout", json(60.0)))), result));
  } else if (call == "wait_and_ack") {
    lines.push_back(answer_json(co_await app::wait_and_ack(handle, span_of(c.value("timeout", json(60.0)))), result));
  } else if (call == "stdin") {
    auto ack = co_await app::write_stdin(handle, c.value("data", std::string()), c.value("eof", false));
    lines.push_back(answer_json(ack, [](const app::StdinAck& a) {
      return json{{"ok", true}, {"exec_id", a.exec_id}, {"written", a.written}, {"eof", a.eof}};
    }));
  } else if (call == "kill") {
    lines.push_back(answer_json(co_await app::kill_exec(handle), [](bool k) { return json{{"ok", true}, {"killed", k}}; }));
  } else if (call == "procs") {
    lines.push_back(answer_json(co_await app::list_procs(session), [](const std::vector<app::ProcGroup>& groups) {
      json out = json::array();
      for (const auto& g : groups) out.push_back(proc_group_json(g));
      return json{{"ok", true}, {"procs", out}};
    }));
  } else if (call == "health") {
    lines.push_back(answer_json(co_await app::session_health(session), &health_json));
  } else if (call == "wait_until_ready") {
    lines.push_back(answer_json(co_await app::wait_until_ready(session, span_of(c.value("timeout", json(30.0)))),
                                &health_json));
  } else if (call == "keepalive") {
    auto ex = co_await asio::this_coro::executor;
    auto spawn = [ex](asio::awaitable<void> task) { asio::co_spawn(ex, std::move(task), asio::detached); };
    auto started = app::KeepAwake::start(session, keepalive_options_of(c.value("options", json::object())), {}, spawn);
    if (!started) {
      lines.push_back(error_json(started.error()));
      co_return lines;
    }
    auto handle = std::move(*started);
    const std::string then = c.value("then", std::string("wait"));
    if (then != "wait") co_await session.transport()->clock()->sleep(span_of(c.value("after", json(0.0))));
    if (then == "stop") {
      lines.push_back(keepalive_json(co_await handle->stop()));
    } else if (then == "drop") {
      handle.reset();
      lines.push_back(json{{"ok", true}, {"outcome", nullptr}});
    } else {
      std::optional<core::TimeSpan> bound;
      if (c.contains("wait_timeout")) bound = span_of(c["wait_timeout"]);
      auto waited = co_await handle->wait(bound);
      lines.push_back(waited ? keepalive_json(*waited) : json{{"ok", true}, {"outcome", nullptr}});
      if (!waited) lines.back()["running"] = handle->running();
    }
  } else if (call == "stream") {
    app::OutputStream stream(handle, stream_options_of(c.value("stream", json::object())));
    // quiet: only the counts, in the end line (for benchmarks).
    const bool quiet = c.value("quiet", false);
    std::uint64_t items = 0, bytes = 0;
    for (;;) {
      auto next = co_await stream.next();
      if (!next) break;
      ++items;
      if (*next) {
        if (const auto* chunk = std::get_if<app::OutputChunk>(&**next)) bytes += chunk->data.size();
      }
      if (!quiet || !*next) lines.push_back(*next ? item_json(**next) : error_json(next->error()));
    }
    lines.push_back(json{{"ok", true}, {"end", true}, {"items", items}, {"bytes", bytes}});
  } else if (call == "spawn") {
    lines.push_back(co_await spawn(handle, c));
  } else if (call == "run_to_completion") {
    lines.push_back(co_await complete(handle, c));
  } else if (call == "sleep") {
    co_await session.transport()->clock()->sleep(span_of(c.at("seconds")));
    lines.push_back(json{{"ok", true}});
  } else {
    throw std::runtime_error("daemon_call: unknown call " + call);
  }
  co_return lines;
}

asio::awaitable<std::vector<json>> run(json in) {
  std::vector<json> lines;
  app::SessionBuilder builder(in.at("endpoint").get<std::string>(), in.at("agent_token").get<std::string>());
  builder = std::move(builder).with_request_timeout(seconds(in.value("request_timeout", json(60.0))));
  const std::uint16_t port = in.value("port", std::uint16_t{9000});
  builder = std::move(builder).with_port(port);
  if (in.contains("proxied")) {
    const json& p = in["proxied"];
    auto region = core::Region::unlisted(p.value("region", std::string("us-east-1")));
    auto context = co_await edges::build_control_context(region);
    if (!context) {
      lines.push_back(error_json(context.error()));
      co_return lines;
    }
    // As an attached session's context: its agent port is the session's port.
    auto client = std::make_shared<app::ControlPlaneClient>(**context);
    client->agent_port = port;
    auto source = std::make_shared<app::ControlTokenSource>(p.at("rozuzed_id").get<std::string>(), client);
    builder = std::move(builder).with_token_source(std::move(source));
  }
  auto session = edges::build_default(std::move(builder));
  if (!session) {
    lines.push_back(error_json(session.error()));
    co_return lines;
  }
  const std::string op = in.value("op", std::string("requests"));
  if (op == "base_url") {
    auto* http = dynamic_cast<edges::HttpDaemonBackend*>(session->transport()->backend().get());
    lines.push_back(json{{"base_url", http ? http->base_url() : std::string()}});
  } else if (op == "stream") {
    lines = co_await stream(session->transport(), in.at("stream"));
  } else if (op == "files") {
    lines = co_await tools::file_calls(*session, in.at("files"));
  } else if (op == "calls") {
    std::string last;
    for (const auto& c : in.at("calls")) {
      // "repeat": n runs the call n times and keeps the last lines, with the wall and process
      // CPU time of all n (for benchmarks).
      const auto repeat = c.value("repeat", std::size_t{1});
      auto began = Clock::now();
      const double cpu_began = process_cpu_seconds();
      std::vector<json> out;
      for (std::size_t i = 0; i < repeat; ++i) out = co_await one_call(*session, c, last, i + 1 == repeat);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
      if (c.contains("repeat")) {
        out.back()["repeat"] = repeat;
        out.back()["wall_s"] = std::chrono::duration<double>(Clock::now() - began).count();
        out.back()["cpu_s"] = process_cpu_seconds() - cpu_began;
      }
      for (auto& line : out) {
        line["call"] = c.at("call");
        if (!line.contains("elapsed_ms")) line["elapsed_ms"] = took;
        lines.push_back(std::move(line));
      }
    }
  } else {
    for (const auto& entry : in.at("requests")) {
      auto outcomes = co_await send_batch(session->transport(), entry);
      for (auto& o : outcomes) lines.push_back(std::move(o));
    }
  }
  auto count = session->proxy_mint_count();
  lines.push_back(json{{"proxy_mint_count", count ? json(*count) : json(nullptr)}});
  co_return lines;
}

}  // namespace

int main() { return tarnwick::tools::run_tool_main(run); }
