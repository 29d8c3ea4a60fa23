// Plain HTTP(S) calls for the credential sources that sign nothing themselves: the SSO
// portal, the container endpoint, instance metadata and STS AssumeRoleWithWebIdentity. The
// signed STS caller sends through it too, once it has signed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::edges::aws {

struct HttpCall {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL, already percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bounds the whole call, connecting included.
  std::chrono::milliseconds timeout{30'000};
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// Sends the call and returns the answer whatever its status; an error only when no answer
// arrived. Blocking, like the providers that call it.
using HttpCaller = std::function<core::Result<HttpAnswer>(const HttpCall&)>;

// An HttpCaller with an HTTP client of its own; each call is driven to its end on an I/O
// context owned by the caller, on the calling thread (so run it on the blocking pool).
// Calls through one caller are serialised; connections are pooled between calls. Bodies
// over 1 MiB are refused. `subject` names the calls in the caller's own two failures ("the
// HTTP request failed unexpectedly", "the HTTP request ended without an answer"). Fails only
// when the HTTP client cannot be built.
core::Result<HttpCaller> make_http_caller(std::chrono::milliseconds connect_timeout = std::chrono::seconds(10),
                                          std::string subject = "HTTP");

// True when a caller's error says the peer could not be reached at all (no connection,
// or the time ran out): a service that is simply absent.
bool unreachable(const core::Error& error);

}  // namespace tarnwick::edges::aws
