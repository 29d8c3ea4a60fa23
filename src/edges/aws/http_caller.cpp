#include "edges/aws/http_caller.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <mutex>
#include <optional>

#include "edges/http/client.hpp"
#include "edges/runtime/process_exit.hpp"

namespace tarnwick::edges::aws {
namespace {

namespace asio = boost::asio;

struct State {
  std::string subject;
  std::mutex mutex;
  // Declared before the client so that the pooled connections, which live on this context,
  // go first.
  asio::io_context context;
  std::shared_ptr<http::Client> client;
};

core::Result<HttpAnswer> call(State& state, const HttpCall& call) {
  http::Request out;
  out.method = call.method;
  out.url = call.url;
  for (const auto& [name, value] : call.headers) out.headers.add(name, value);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    out.body = std::make_shared<const std::string>(call.body);
  }
  out.timeout = call.timeout;

  std::lock_guard lock(state.mutex);
  // The process's exit stops the request where it stands (see process_exit.hpp); none starts
  // after it began, so an operation it stopped is never run again into a frame that is gone.
  ExitStop stop_at_exit([&state] { state.context.stop(); });
  if (exit_begun()) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        fmt::format("the {} request was not sent: the process is exiting", state.subject)));
  }
  std::optional<core::Result<http::Response>> answer;
  auto done = [&answer, &state](std::exception_ptr failure, core::Result<http::Response> r) {
    if (failure) {
      answer = core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                            fmt::format("the {} request failed unexpectedly", state.subject)));
    } else {
      answer = std::move(r);
    }
  };
  asio::co_spawn(state.context, state.client->send(std::move(out), http::BodyLimits{1 << 20, std::nullopt}),
                 std::move(done));
  state.context.restart();
  state.context.run();
  if (!answer) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        fmt::format("the {} request ended without an answer", state.subject)));
  }
  if (!*answer) return core::fail(answer->error());
  return HttpAnswer{(*answer)->status, std::move((*answer)->body)};
}

}  // namespace

core::Result<HttpCaller> make_http_caller(std::chrono::milliseconds connect_timeout, std::string subject) {
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  auto client = http::Client::make(options);
  if (!client) return core::fail(client.error());
  auto state = std::make_shared<State>();
  state->subject = std::move(subject);
  state->client = std::move(*client);
  return HttpCaller([state](const HttpCall& c) { return call(*state, c); });
}

bool unreachable(const core::Error& error) {
  auto f = http::failure_of(error);
  return f && (*f == http::Failure::Connect || *f == http::Failure::Timeout);
}

}  // namespace tarnwick::edges::aws
