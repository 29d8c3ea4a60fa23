/*
 * Builds the shared HTTP clients and signs control requests. Each builder calls Client::make and,
 * on failure, returns an error of its own kind whose message appends the cause's message, with the
 * cause attached as its source. The signer copies the request's headers into the signer's form,
 * signs them together with the body, and writes the headers it adds back into the request.
 */
#include "edges/http/factories.hpp"

#include <fmt/format.h>

namespace tarnwick::edges::http {

Result<std::shared_ptr<Client>> build_control_http_client(std::uint64_t request_timeout_secs) {
  ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(request_timeout_secs);
  auto client = Client::make(options);
  if (!client) {
    auto cause = client.error();
    return core::fail(core::Error::make(core::ErrorKind::Precondition,
                                        fmt::format("could not build the HTTP client: {}", cause.message()))
                          .with_source(cause));
  }
  return client;
}

Result<std::shared_ptr<Client>> build_daemon_http_client() {
  auto client = Client::make(ClientOptions{});
  if (!client) {
    auto cause = client.error();
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        fmt::format("could not build an HTTP client: {}", cause.message()))
                          .with_source(cause));
  }
  return client;
}

std::string normalize_base_url(std::string_view endpoint) {
  std::string url(endpoint);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url.insert(0, "https://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<void> sign_control_request(Request& request, const aws::Credentials& credentials, std::string_view region,
                                  std::string_view signing_name, const sigv4::Settings& settings,
                                  std::chrono::system_clock::time_point when) {
  // The signer works on this copy, so the request's headers change only through the set calls
  // below.
  std::vector<sigv4::Header> headers(request.headers.fields().begin(), request.headers.fields().end());
  std::string_view body = request.body.view();
  sigv4::SigningParams params{&credentials, std::string(region), std::string(signing_name), when, settings};
  sigv4::SignableRequest signable{request.method, request.url, &headers, body};
  auto added = sigv4::sign_headers(signable, params);
  if (!added) {
    auto cause = added.error();
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        fmt::format("could not build the signable request: {}", cause.message()))
                          .with_source(cause));
  }
  // set replaces any field of the same name, so signing an already signed request leaves one
  // authorization and one x-amz-date rather than two.
  for (auto& [name, value] : *added) request.headers.set(std::move(name), std::move(value));
  return {};
}

}  // namespace tarnwick::edges::http
