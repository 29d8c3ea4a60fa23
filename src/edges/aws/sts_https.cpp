/*
 * Turns a shared HTTPS client into an StsCaller: each request is signed with SigV4 using the
 * credentials it carries, then posted with its form body.
 */
#include "edges/aws/sts_https.hpp"

#include <fmt/format.h>

#include "edges/aws/http_caller.hpp"
#include "edges/sigv4/signer.hpp"

namespace tarnwick::edges::aws {
namespace {

// Signs a POST over the content-type header and the body for service "sts" at the current
// wall-clock time. It sends the unsigned header plus the signer's headers and returns status and
// body whatever the status. A signing failure is Unexpected, and a transport error is passed on
// unchanged.
core::Result<StsResponse> call(const HttpCaller& http, std::chrono::milliseconds timeout, const StsRequest& request) {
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
  HttpCall out;
  out.method = "POST";
  out.url = request.url;
  out.headers = std::move(headers);
  for (auto& header : *signed_headers) out.headers.push_back(std::move(header));
  out.body = request.body;
  out.timeout = timeout;
  auto answer = http(out);
  if (!answer) return core::fail(std::move(answer.error()));
  return StsResponse{answer->status, std::move(answer->body)};
}

}  // namespace

core::Result<StsCaller> make_https_sts_caller(StsHttpsOptions options) {
  auto http = make_http_caller(options.connect_timeout, "STS");
  if (!http) return core::fail(std::move(http.error()));
  // The client is built once and moved into the caller, so every call shares it. The connect
  // timeout went to the client, while the request timeout is set on each call.
  return StsCaller([http = std::move(*http), timeout = options.request_timeout](const StsRequest& request) {
    return call(http, timeout, request);
  });
}

}  // namespace tarnwick::edges::aws
