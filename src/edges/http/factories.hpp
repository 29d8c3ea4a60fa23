// The client builders and the request signer that the control plane, the AWS-services
// adapter and the daemon backend share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "edges/aws/credentials.hpp"
#include "edges/http/client.hpp"
#include "edges/sigv4/signer.hpp"

namespace tarnwick::edges::http {

// A client with a 10 s connect time-out whose every request is bounded, from connecting to
// the last byte of its answer, by `request_timeout_secs`; redirects are not followed.
// Failure: Precondition "could not build the HTTP client: {}".
Result<std::shared_ptr<Client>> build_control_http_client(std::uint64_t request_timeout_secs);

// The client of a guest-daemon backend: the library's defaults, redirects never followed,
// no bound of its own (the backend bounds each request). Failure: Unexpected "could not build
// an HTTP client: {}".
Result<std::shared_ptr<Client>> build_daemon_http_client();

// The base URL of an endpoint: kept when it begins with "http://" or "https://" (exact,
// case-sensitive), otherwise "https://" in front; every trailing "/" removed.
std::string normalize_base_url(std::string_view endpoint);

// Signs the request in place with SigV4 (the headers it adds: x-amz-date, the session token
// with temporary credentials, x-amz-content-sha256 in the S3 flavour, authorization). Every
// header of the request and its body are signed.
// Failure: Unexpected "could not build the signable request: {}".
Result<void> sign_control_request(Request& request, const aws::Credentials& credentials,
                                  std::string_view region, std::string_view signing_name,
                                  const sigv4::Settings& settings = sigv4::default_settings(),
                                  std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace tarnwick::edges::http
