#include "edges/aws/http_caller.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <mutex>
#include <optional>

#include "core/per_process.hpp"
#include "edges/http/client.hpp"
#include "edges/runtime/process_exit.hpp"

namespace tarnwick::edges::aws {
namespace {

namespace asio = boost::asio;

// One process's caller: a child of fork() makes its own (see PerProcess). The parent's reactor
// is an epoll set shared with the child, so a child that ran it would register its sockets there
// with pointers into its own memory, for the parent to follow; its lock may be held for good.
struct State {
  State(const std::string& subject, const http::ClientOptions& options)
      : subject(subject), client(http::Client::make(options)) {}
  const std::string subject;
  std::mutex mutex;
  // Declared before the client so that the pooled connections, which live on this context,
  // go first.
  asio::io_context context;
  const core::Result<std::shared_ptr<http::Client>> client;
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

  if (!state.client) return core::fail(state.client.error());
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
  asio::co_spawn(state.context, (*state.client)->send(std::move(out), http::BodyLimits{1 << 20, std::nullopt}),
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
  auto first = std::make_unique<State>(subject, options);
  if (!first->client) return core::fail(first->client.error());
  auto make = [subject, options](State*) { return std::make_unique<State>(subject, options); };
  auto states = std::make_shared<core::PerProcess<State>>(std::move(make), std::move(first));
  return HttpCaller([states](const HttpCall& c) { return call(states->get(), c); });
}

bool unreachable(const core::Error& error) {
  auto f = http::failure_of(error);
  return f && (*f == http::Failure::Connect || *f == http::Failure::Timeout);
}

}  // namespace tarnwick::edges::aws
