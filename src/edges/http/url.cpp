/*
 * Turns request and WebSocket URLs into the Target the client connects with, rewrites a URL's port
 * and resolves redirect Locations, all through Boost.URL. parse_target and parse_socket_target
 * both run parse_with, differing only in the accepted schemes, whether the URL is named in
 * messages and whether an empty host passes. Every fault comes back as an InvalidArg error.
 */
#include "edges/http/url.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.hpp"

namespace tarnwick::edges::http::detail {
namespace {

core::Error bad_url(std::string_view url, std::string_view why) {
  return core::Error::invalid_arg(fmt::format("invalid URL {}: {}", core::quoted(url), why));
}

// A WebSocket URL's faults are bare reasons (its caller names the URL itself), and a URL
// without a host parses: connecting to it is what fails.
core::Result<Target> parse_with(std::string_view url, std::string_view plain, std::string_view secure,
                                bool socket = false) {
  // Shadows the file-level bad_url: in socket mode the message is the bare reason, without the
  // URL.
  auto bad_url = [socket](std::string_view url, std::string_view why) {
    return socket ? core::Error::invalid_arg(std::string(why)) : detail::bad_url(url, why);
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::fail(bad_url(url, parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  auto scheme = core::ascii_lower(u.scheme());
  if (scheme == secure) {
    t.tls = true;
  } else if (scheme != plain) {
    return core::fail(bad_url(url, fmt::format("the scheme must be {} or {}", plain, secure)));
  }
  if (!u.has_authority() || (u.encoded_host().empty() && !socket)) return core::fail(bad_url(url, "no host"));
  if (u.has_userinfo()) return core::fail(bad_url(url, "user information in URLs is not supported"));
  std::uint16_t default_port = t.tls ? 443 : 80;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return core::fail(bad_url(url, "bad port"));
    t.port = u.port_number();
  } else {
    t.port = default_port;
  }
  // IP hosts keep their address text without brackets; registered names are percent-decoded and
  // lowered; any other host form is refused.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host_is_ip = true;
      t.host = core::ascii_lower(u.host_address());
      break;
    case boost::urls::host_type::name:
      t.host = core::ascii_lower(u.host());  // decoded
      break;
    default:
      return core::fail(bad_url(url, "unsupported host form"));
  }
  std::string host_form = u.host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == default_port ? host_form : fmt::format("{}:{}", host_form, t.port);
  t.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (!t.target.starts_with('/')) t.target.insert(0, 1, '/');
  if (u.has_query()) {
    t.target += '?';
    t.target += u.encoded_query();
  }
  t.origin = fmt::format("{}://{}:{}", scheme, host_form, t.port);
  return t;
}

}  // namespace

core::Result<Target> parse_target(std::string_view url) { return parse_with(url, "http", "https"); }

core::Result<Target> parse_socket_target(std::string_view url) { return parse_with(url, "ws", "wss", true); }

PortedUrl with_port(std::string_view url, std::uint16_t port) {
  PortedUrl out;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    out.unparsable = true;
    out.text = parsed.error().message();
    return out;
  }
  boost::urls::url u(*parsed);
  auto scheme = core::ascii_lower(u.scheme());
  if (!u.has_authority() || u.encoded_host().empty() || scheme == "file") {
    out.no_host = true;
    return out;
  }
  std::uint16_t default_port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  if (port == default_port) {
    u.remove_port();
  } else {
    u.set_port_number(port);
  }
  out.text = std::string(u.buffer());
  return out;
}

// Resolves the reference against base by Boost.URL's resolve and drops any fragment; a parse
// failure names whichever of the two URLs failed.
core::Result<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return core::fail(bad_url(base, b.error().message()));
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) return core::fail(bad_url(location, ref.error().message()));
  boost::urls::url dest(*b);
  auto r = dest.resolve(*ref);
  if (!r) return core::fail(bad_url(location, r.error().message()));
  dest.remove_fragment();
  return std::string(dest.buffer());
}

}  // namespace tarnwick::edges::http::detail
