/*
 * Performs one blocking HTTP GET on a thread of its own, with a fresh single-threaded io_context
 * and HTTP client that exist only for that request. download starts and joins the thread, and
 * turns a thrown exception or a missing outcome into a DownloadFailure. run_request builds the
 * runtime and the client and drives one coroutine to its end. get sends the request, checks the
 * status and reads the body under the byte cap. The API headers and the bearer token go only to
 * URLs under the configured API origin, and the token is redacted from any error text the client
 * returns.
 */
#include "edges/release/download.hpp"

#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/redact.hpp"
#include "edges/http/client.hpp"
#include "edges/runtime/shared_runtime.hpp"

namespace tarnwick::edges::release {

namespace asio = boost::asio;
using Outcome = std::expected<std::string, DownloadFailure>;

namespace {

Outcome failed(std::string message, std::optional<std::uint16_t> status = std::nullopt) {
  return std::unexpected(DownloadFailure{std::move(message), status});
}

bool is_api_url(const std::string& url, const std::string& api_origin) {
  return !api_origin.empty() && url.size() > api_origin.size() && url.compare(0, api_origin.size(), api_origin) == 0 &&
         url[api_origin.size()] == '/';
}

asio::awaitable<Outcome> get(std::shared_ptr<http::Client> client, std::string url, std::optional<std::string> token,
                             std::uint64_t cap, DownloadSettings settings) {
  http::Request request;
  request.url = url;
  std::vector<std::string> secrets;  // what a failure's text may quote back: the token sent
  if (is_api_url(url, settings.api_origin)) {
    request.headers.add("Accept", "application/vnd.github+json");
    request.headers.add("X-GitHub-Api-Version", "2022-11-28");
    if (token) {
      request.headers.add("Authorization", "Bearer " + *token);
      secrets.push_back(*token);
    }
  }
  // A client's failure may quote what the server sent (a redirect's location).
  auto cause = [&secrets](const core::Error& error) { return core::redact_secrets(error.message(), secrets); };
  // The pulls are bounded by the whole-request deadline alone.
  auto response = co_await client->open(std::move(request), settings.request_timeout, http::Client::HeadWait::WholeRequest);
  // A transport failure carries no status, and its text goes through cause so the token cannot
  // appear in it.
  if (!response) co_return failed(fmt::format("GET {}: {}", url, cause(response.error())));
  const std::uint16_t status = response->status;
  // Anything outside 200 to 299 fails, and the status is kept in the failure so the caller can
  // tell, for example, a 404 from a 500.
  if (status < 200 || status > 299) co_return failed(fmt::format("GET {}: HTTP {}", url, status), status);
  auto over = [&] { return failed(fmt::format("GET {}: the body is over {} bytes", url, cap), status); };
  // A response without a body stream counts as an empty success.
  if (!response->body) co_return std::string();
  // An announced length over the cap fails before any byte is read: with cap 1000, a
  // Content-Length of 1001 stops here, while a missing length falls through to the bounded read.
  if (auto len = response->body->content_length(); len && *len > cap) co_return over();
  auto body = co_await response->body->read_all(cap);
  if (!body) {
    // A body that grows past the cap while it is being read gets the same message as an announced
    // length that is too long.
    if (http::failure_of(body.error()) == http::Failure::TooLarge) co_return over();
    co_return failed(fmt::format("GET {}: {}", url, cause(body.error())), status);
  }
  co_return std::move(*body);
}

// The download thread's whole work: its runtime, its client, the one request.
Outcome run_request(const std::string& url, const std::optional<std::string>& token, std::uint64_t cap,
                    const DownloadSettings& settings) {
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception& e) {
    return failed(fmt::format("could not start a runtime for the download: {}", e.what()));
  }
  NoBlockingScope no_blocking;
  // The process's exit stops the download where it stands, and none starts after it began.
  ExitStop stop_at_exit([&io] { io->stop(); });
  // Checked after the exit hook is registered, so an exit that began earlier is seen here and one
  // that begins later stops io.
  if (exit_begun()) return failed("the process is exiting");
  http::ClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.request_timeout = settings.request_timeout;
  options.follow_redirects = true;
  options.max_redirects = 10;
  options.user_agent = kUserAgent;
  auto client = http::Client::make(options);
  if (!client) return failed(fmt::format("could not build an HTTP client: {}", client.error().message()));
  std::optional<Outcome> out;
  // Completion handler of the coroutine: an exception that escapes get is rethrown out of
  // io->run(), and the catch in download's thread receives it.
  auto done = [&out](std::exception_ptr e, Outcome o) {
    if (e) std::rethrow_exception(e);
    out = std::move(o);
  };
  asio::co_spawn(*io, get(*client, url, token, cap, settings), std::move(done));
  io->run();
  client->reset();
  // io->run() ends without the handler having set out only when the loop was stopped, as the exit
  // hook does. The throw makes download report that as a failure.
  if (!out) throw std::runtime_error("the download ended without an outcome");
  return std::move(*out);
}

}  // namespace

Outcome download(const std::string& url, const std::optional<std::string>& token, std::uint64_t cap,
                 const DownloadSettings& settings) {
  std::optional<Outcome> out;
  try {
    // join blocks the caller until the thread ends, and the lambda's captures by reference stay
    // valid because of that.
    std::thread worker([&] {
      try {
        out = run_request(url, token, cap, settings);
      } catch (...) {
        // Any exception, including the one rethrown from the completion handler, leaves out empty.
        out.reset();
      }
    });
    worker.join();
  } catch (const std::exception& e) {
    return failed(fmt::format("could not start a runtime for the download: {}", e.what()));
  }
  if (!out) return failed("the download thread panicked");
  return std::move(*out);
}

app::provision::Download downloader(DownloadSettings settings) {
  // The settings are moved into the closure once and passed by reference to download on each call.
  return [settings = std::move(settings)](const std::string& url, const std::optional<std::string>& token,
                                          std::uint64_t cap) { return download(url, token, cap, settings); };
}

}  // namespace tarnwick::edges::release
