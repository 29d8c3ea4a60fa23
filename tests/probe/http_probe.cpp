// Test-only driver of the HTTP client and the SigV4 signer: reads a JSON script on stdin,
// runs its steps in order on one client and prints one JSON array of results. The Python
// tests point it at loopback servers; the benchmarks time it.
// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "edges/http/client.hpp"
#include "edges/sigv4/signer.hpp"

namespace asio = boost::asio;
namespace http = tarnwick::edges::http;
namespace sigv4 = tarnwick::edges::sigv4;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Elapsed milliseconds on the steady clock, so wall-clock changes never skew timings; the
// benchmark steps divide it by 1000 for elapsed_s.
double ms_since(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

// Every failed step answers through here: ok is false and message and kind are always present,
// while failure and after_head appear only when the HTTP layer supplies them, so a missing key
// means no such detail.
json error_json(const tarnwick::core::Error& e) {
  json j{{"ok", false}, {"error", e.message()}, {"kind", std::string(tarnwick::core::name(e.kind()))}};
  if (auto f = http::failure_of(e)) j["failure"] = std::string(http::name(*f));
  if (http::failed_after_head(e)) j["after_head"] = true;
  return j;
}

// Pairs become two-element arrays rather than an object, so repeated names and their order
// survive; ("a","1"),("a","2") prints as [["a","1"],["a","2"]].
json headers_json(const std::vector<std::pair<std::string, std::string>>& fields) {
  json arr = json::array();
  for (const auto& [k, v] : fields) arr.push_back(json::array({k, v}));
  return arr;
}

// Keeps the credentials beside the signing parameters, because params.credentials holds a pointer
// to creds rather than a copy.
struct SignInput {
  tarnwick::edges::aws::Credentials creds;
  sigv4::SigningParams params;
};

// Anything absent takes a default: the example access key, secret "secret", region us-east-1,
// service lambda. A token is used only when present and not null, and time is whole seconds since
// the epoch. Mode "s3" or "presign" swaps in those settings, presign expiring after expires
// seconds (3600 by default); any other mode keeps the defaults.
SignInput sign_input(const json& s) {
  SignInput in;
  in.creds.access_key_id = s.value("access_key", "AKIDEXAMPLE");
  in.creds.secret_access_key = s.value("secret_key", "secret");
  if (s.contains("token") && !s["token"].is_null()) in.creds.session_token = s["token"].get<std::string>();
  in.params.credentials = &in.creds;
  in.params.region = s.value("region", "us-east-1");
  in.params.service = s.value("service", "lambda");
  if (s.contains("time")) {
    in.params.time = std::chrono::system_clock::time_point(std::chrono::seconds(s["time"].get<std::int64_t>()));
  }
  auto mode = s.value("mode", "default");
  if (mode == "s3") in.params.settings = sigv4::s3_settings();
  if (mode == "presign") in.params.settings = sigv4::presign_settings(std::chrono::seconds(s.value("expires", 3600)));
  return in;
}

std::vector<sigv4::Header> header_list(const json& step) {
  std::vector<sigv4::Header> out;
  if (step.contains("headers")) {
    for (const auto& h : step["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  }
  return out;
}

// body_size wins and builds that many 'x' bytes (body_size 3 gives "xxx"); otherwise body, or
// empty when neither is given.
std::string body_of(const json& step) {
  if (step.contains("body_size")) return std::string(step["body_size"].get<std::size_t>(), 'x');
  return step.value("body", "");
}

// Settings come from a nested "sign" object when there is one, else from the step itself.
// Query-string settings (presign mode) answer the signed URL; all others answer only the headers
// the signer adds.
json do_sign(const json& step) {
  auto in = sign_input(step.contains("sign") ? step["sign"] : step);
  auto headers = header_list(step);
  auto body = body_of(step);
  std::string method = step.value("method", "GET");
  std::string url = step["url"];
  sigv4::SignableRequest req{method, url, &headers, body};
  if (in.params.settings.location == sigv4::Location::QueryString) {
    auto r = sigv4::presign_url(req, in.params);
    if (!r) return error_json(r.error());
    return {{"ok", true}, {"url", *r}};
  }
  auto r = sigv4::sign_headers(req, in.params);
  if (!r) return error_json(r.error());
  return {{"ok", true}, {"headers", headers_json(*r)}};
}

http::Request request_of(const json& step) {
  http::Request r;
  r.method = step.value("method", "GET");
  r.url = step["url"];
  for (auto& [k, v] : header_list(step)) r.headers.add(k, v);
  auto body = body_of(step);
  if (!body.empty()) r.body = std::make_shared<const std::string>(std::move(body));
  if (step.contains("timeout_ms")) r.timeout = http::Duration(step["timeout_ms"].get<std::int64_t>());
  // Signing runs over a separate copy of the step's headers and appends only what it adds, at the
  // current time unless the script fixes one. If signing fails, the request goes out without those
  // headers.
  if (step.contains("sign")) {
    auto in = sign_input(step["sign"]);
    if (!step["sign"].contains("time")) in.params.time = std::chrono::system_clock::now();
    auto fields = header_list(step);
    std::string_view body_view = r.body.view();
    sigv4::SignableRequest sreq{r.method, r.url, &fields, body_view};
    auto added = sigv4::sign_headers(sreq, in.params);
    if (added) {
      for (auto& [k, v] : *added) r.headers.add(k, v);
    }
  }
  return r;
}

// Concurrent senders of the "parallel" step; they all run on the script's strand, while the
// client's own work spreads over the pool's threads.
struct Parallel {
  explicit Parallel(asio::any_io_executor ex) : done(std::move(ex)) {}
  // Serves as a completion signal: the step sets it never to expire and waits on it, and the last
  // worker to finish cancels it.
  asio::steady_timer done;
  int remaining = 0;
  int ok = 0;
  // Null until the first failure, then a status object for a non-200 answer or an error object for
  // a failed send; later failures are not kept.
  json first_error;
};

// Sends m requests one after another, rebuilding each so a signed step is signed anew. The
// counters need no locking because every worker runs on the script's strand.
asio::awaitable<void> parallel_worker(std::shared_ptr<http::Client> client, json step, int m,
                                      std::shared_ptr<Parallel> state) {
  for (int i = 0; i < m; ++i) {
    auto r = co_await client->send(request_of(step));
    if (r && r->status == 200) {
      ++state->ok;
    } else if (state->first_error.is_null()) {
      state->first_error = r ? json{{"status", r->status}} : error_json(r.error());
    }
  }
  if (--state->remaining == 0) state->done.cancel();
}

// op defaults to "send"; start is taken before dispatch, so elapsed times include building the
// request.
asio::awaitable<json> run_step(std::shared_ptr<http::Client> client, json step) {
  auto op = step.value("op", "send");
  auto start = SteadyClock::now();
  if (op == "sign") co_return do_sign(step);
  if (op == "sleep") {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(step["ms"].get<int>()));
    co_await timer.async_wait(asio::use_awaitable);
    co_return json{{"ok", true}};
  }
  // ok needs all k*m requests to answer 200: k=4 and m=5 need succeeded to be 20. connections is
  // the client's running total, not only this step's.
  if (op == "parallel") {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<Parallel>(ex);
    int k = step["k"].get<int>();
    int m = step["m"].get<int>();
    state->remaining = k;
    // With expiry at the maximum time only the last worker's cancel ends the wait; the error code
    // absorbs that cancellation instead of throwing it.
    state->done.expires_at(asio::steady_timer::time_point::max());
    for (int i = 0; i < k; ++i) asio::co_spawn(ex, parallel_worker(client, step, m, state), asio::detached);
    boost::system::error_code ec;
    co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return json{{"ok", state->ok == k * m},
                   {"succeeded", state->ok},
                   {"first_error", state->first_error},
                   {"connections", client->connections_opened()}};
  }
  if (op == "bench_sign") {
    auto n = step["n"].get<int>();
    auto in = sign_input(step["sign"]);
    auto headers = header_list(step);
    auto body = body_of(step);
    std::string method = step.value("method", "GET");
    std::string url = step["url"];
    // The clock restarts after parsing so elapsed_s covers only the n signings; one failure makes
    // ok false while the loop still runs to n.
    start = SteadyClock::now();
    bool ok = true;
    for (int i = 0; i < n; ++i) {
      in.params.time = std::chrono::system_clock::now();
      sigv4::SignableRequest req{method, url, &headers, body};
      ok = ok && sigv4::sign_headers(req, in.params).has_value();
    }
    co_return json{{"ok", ok}, {"elapsed_s", ms_since(start) / 1000.0}, {"n", n}};
  }
  // Stops at the first transport failure and answers it without timings; any HTTP status counts as
  // success.
  if (op == "bench_send") {
    auto n = step["n"].get<int>();
    for (int i = 0; i < n; ++i) {
      auto r = co_await client->send(request_of(step));
      if (!r) co_return error_json(r.error());
    }
    co_return json{{"ok", true}, {"elapsed_s", ms_since(start) / 1000.0}, {"n", n},
                   {"connections", client->connections_opened()}};
  }
  // Reads the streamed body piece by piece, idle_ms defaulting to 10000. An empty piece means the
  // end; an error is kept as stream_error beside what arrived before it.
  if (op == "open") {
    auto r = co_await client->open(request_of(step), http::Duration(step.value("idle_ms", 10000)));
    if (!r) {
      auto j = error_json(r.error());
      j["elapsed_ms"] = ms_since(start);
      co_return j;
    }
    json j{{"ok", true}, {"status", r->status}, {"headers", headers_json(r->headers.fields())}};
    json chunks = json::array();
    std::string body;
    for (;;) {
      auto piece = co_await r->body->next();
      if (!piece) {
        j["stream_error"] = error_json(piece.error());
        break;
      }
      if (!*piece) break;
      chunks.push_back({{"size", (*piece)->size()}, {"at_ms", ms_since(start)}});
      body += **piece;
    }
    j["chunks"] = chunks;
    j["body"] = tarnwick::core::utf8_lossy(body);
    j["elapsed_ms"] = ms_since(start);
    j["connections"] = client->connections_opened();
    co_return j;
  }
  http::BodyLimits limits;
  if (step.contains("cap")) limits.cap = step["cap"].get<std::uint64_t>();
  if (step.contains("idle_ms")) limits.idle = http::Duration(step["idle_ms"].get<std::int64_t>());
  auto r = co_await client->send(request_of(step), limits);
  if (!r) {
    auto j = error_json(r.error());
    j["elapsed_ms"] = ms_since(start);
    j["connections"] = client->connections_opened();
    co_return j;
  }
  // body_size counts bytes before utf8_lossy, so it can differ from the length of body.
  json j{{"ok", true},
         {"status", r->status},
         {"headers", headers_json(r->headers.fields())},
         {"body", tarnwick::core::utf8_lossy(r->body)},
         {"body_size", r->body.size()},
         {"url", r->url},
         {"elapsed_ms", ms_since(start)},
         {"connections", client->connections_opened()}};
  co_return j;
}

// Each step is awaited before the next starts; out points at main's array, which main reads only
// after io.run returns.
asio::awaitable<void> run_all(std::shared_ptr<http::Client> client, json steps, json* out) {
  for (auto& step : steps) out->push_back(co_await run_step(client, step));
}

}  // namespace

int main() {
  json script;
  try {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    script = json::parse(text);
  } catch (const std::exception& e) {
    std::cerr << "bad script: " << e.what() << "\n";
    return 2;
  }
  http::ClientOptions options;
  auto c = script.value("client", json::object());
  if (c.contains("connect_timeout_ms")) options.connect_timeout = http::Duration(c["connect_timeout_ms"].get<std::int64_t>());
  if (c.contains("request_timeout_ms")) options.request_timeout = http::Duration(c["request_timeout_ms"].get<std::int64_t>());
  options.follow_redirects = c.value("follow_redirects", false);
  options.max_redirects = c.value("max_redirects", 10);
  if (c.contains("user_agent")) options.user_agent = c["user_agent"].get<std::string>();
  auto client = http::Client::make(options);
  // Even this failure answers a one-element JSON array on stdout, with exit status 1.
  if (!client) {
    std::cout << json::array({error_json(client.error())}).dump() << "\n";
    return 1;
  }
  asio::io_context io;
  json results = json::array();
  // On a strand, steps and parallel workers never run at once, while the client's own work may use
  // every thread of the pool.
  asio::co_spawn(asio::make_strand(io), run_all(*client, script.value("steps", json::array()), &results),
                 asio::detached);
  // threads counts the main thread: the default 2 adds one extra, and 1 or less runs all on the
  // main thread.
  int threads = script.value("threads", 2);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // Drops main's reference to the client only after every thread has joined.
  client->reset();
  std::cout << results.dump() << std::endl;
  return 0;
}
