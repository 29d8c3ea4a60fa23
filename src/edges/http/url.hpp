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
// The same for a WebSocket URL: "ws" is plain, "wss" is TLS. Its failures carry the reason
// alone, and a URL without a host passes (with an empty host).
core::Result<Target> parse_socket_target(std::string_view url);

// Where a connection to a target is made: the target's own host and port, or the
// TARNWICK_CONNECT_TO entry for them (URL, Host, SNI and certificate checks stay the
// target's). `where` names it for messages. Failure: the variable does not parse.
struct Route {
  std::string host;
  std::uint16_t port = 0;
  std::string where;
};
core::Result<Route> route_to(const Target& target);

// An absolute http(s) URL with its port replaced by `port` (left implicit when it is the
// scheme's default). `unparsable` set: the URL does not parse and `text` is the parser's
// reason; `no_host` set: it has no usable host (none, empty, or a "file" URL). Otherwise
// `text` is the new URL.
struct PortedUrl {
  bool unparsable = false;
  bool no_host = false;
  std::string text;
};
PortedUrl with_port(std::string_view url, std::uint16_t port);

// The absolute URL a Location header points to, relative to `base`.
core::Result<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace tarnwick::edges::http::detail
