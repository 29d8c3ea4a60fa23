// The STS caller of the credential chain: SigV4-signed form POSTs over the HTTPS client.
#pragma once

#include <chrono>

#include "edges/aws/sts.hpp"

namespace tarnwick::edges::aws {

struct StsHttpsOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
};

// An StsCaller with an HTTPS client of its own (a caller of make_http_caller, so bodies over
// 1 MiB are refused too). Each call signs the request with the request's credentials
// (service "sts", the request's region, the wall clock's now) and drives it to its end on an I/O context that the caller owns, on the calling thread: it
// blocks, like every provider, so callers run it on the blocking pool. Calls through one
// caller are serialised; its connections are pooled between calls. Fails only when the HTTP
// client cannot be built.
core::Result<StsCaller> make_https_sts_caller(StsHttpsOptions options = {});

}  // namespace tarnwick::edges::aws
