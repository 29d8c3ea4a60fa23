#include "edges/aws/sts_https.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <mutex>

#include "edges/http/client.hpp"
#include "edges/sigv4/signer.hpp"

namespace tarnwick::edges::aws {
namespace {

namespace asio = boost::asio;

struct State {
  std::mutex mutex;
  // Declared before the client so that the client's pooled connections, which live on this
  // context, go first.
  asio::io_context context;
  std::shared_ptr<http::Client> client;
};

core::Result<StsResponse> call(State& state, const StsRequest& request) {
  std::vector<sigv4::Header> headers{{"content-type", request.content_type}};
  sigv4::SigningParams params;
  params.credentials = &request.credentials;
  params.region = request.region;
  params.service = "sts";
  params.time = std::chrono::system_clock::now();
  auto signed_headers =
      sigv4::sign_headers(sigv4::SignableRequest{"POST", request.url, &headers, request.body}, params);
  if (!signed_headers) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        fmt::format("could not sign the {} request: {}", request.operation,
                                                    signed_headers.error().message()))
                          .with_source(signed_headers.error()));
  }
  http::Request out;
  out.method = "POST";
  out.url = request.url;
  for (auto& [name, value] : headers) out.headers.add(name, value);
  for (auto& [name, value] : *signed_headers) out.headers.add(name, value);
  out.body = std::make_shared<const std::string>(request.body);

  std::lock_guard lock(state.mutex);
  std::optional<core::Result<http::Response>> answer;
  auto done = [&answer](std::exception_ptr failure, core::Result<http::Response> r) {
    if (failure) {
      answer = core::fail(core::Error::make(core::ErrorKind::Unexpected, "the STS request failed unexpectedly"));
    } else {
      answer = std::move(r);
    }
  };
  asio::co_spawn(state.context, state.client->send(std::move(out), http::BodyLimits{1 << 20, std::nullopt}),
                 std::move(done));
  state.context.restart();
  state.context.run();
  if (!answer) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected, "the STS request ended without an answer"));
  }
  if (!*answer) return core::fail(answer->error());
  return StsResponse{(*answer)->status, std::move((*answer)->body)};
}

}  // namespace

core::Result<StsCaller> make_https_sts_caller(StsHttpsOptions options) {
  http::ClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.request_timeout = options.request_timeout;
  auto client = http::Client::make(client_options);
  if (!client) return core::fail(client.error());
  auto state = std::make_shared<State>();
  state->client = std::move(*client);
  return StsCaller([state](const StsRequest& request) { return call(*state, request); });
}

}  // namespace tarnwick::edges::aws
