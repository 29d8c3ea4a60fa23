// Internal: what a request URL tells the client (Boost.URL stays in url.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::edges::http::detail {

struct Target {
  bool tls = false;
  std::string host;         // for DNS, SNI and the certificate check: no brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;  // host, with ":port" unless it is the scheme's default
  std::string target;       // path (at least "/") and query, as the URL carries them
  std::string origin;       // scheme://host:port, lower case: the pool key and redirect origin
};

// A failure is an InvalidArg error whose message describes the fault.
core::Result<Target> parse_target(std::string_view url);

// The absolute URL a Location header points to, relative to `base`.
core::Result<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace tarnwick::edges::http::detail
