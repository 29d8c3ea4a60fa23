/*
 * Stateless rules the relay applies to each local request and its answer. They check the Host
 * header against the listener's local endpoint, including its port. They parse Content-Length and
 * Transfer-Encoding strictly and strip hop-by-hop headers while keeping an upgrade. They build the
 * endpoint or direct URL and reduce a request target to path and query. They also provide the
 * explanations for the endpoint proxy's refusal statuses and the plain-text answers the relay
 * gives locally.
 */
#include "edges/forward/rules.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/http/factories.hpp"
#include "edges/http/url.hpp"

namespace tarnwick::edges::forward {

namespace ip = boost::asio::ip;

namespace {

// Only bytes 0x21 to 0x7e pass: space, tab, control bytes and any byte of 0x80 or more fail, the
// last because they compare below 0x20 where char is signed. An empty string passes.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The HTTP token character set: letters, digits and the fifteen listed symbols.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not all digits, so an empty port or length is rejected.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An authority's host text and port; nothing when it does not parse.
struct Authority {
  std::string_view host;  // brackets included for an IPv6 literal
  // Used when the authority names no port; a Host of plain "localhost" therefore only matches a
  // listener on port 80.
  std::uint16_t port = 80;
};

// Userinfo is rejected outright. For "[::1]:8080" the host is "[::1]" and the port 8080. For
// "a:b:c" the host is "a" and the digits "b:c" fail. Bytes after "]" must start with a colon. A
// port over 65535, or one beyond the range of unsigned, is refused.
std::optional<Authority> parse_authority(std::string_view value) {
  if (value.empty() || value.find('@') != std::string_view::npos) return std::nullopt;
  Authority a;
  std::string_view rest;
  if (value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else {
    auto colon = value.find(':');
    a.host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (a.host.empty() || a.host == "[]") return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    auto digits = rest.substr(1);
    if (!all_digits(digits)) return std::nullopt;  // "name:" has an empty port and fails
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(port);
  }
  return a;
}

bool is_loopback(const ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == ip::address_v6::loopback();
}

ip::address unmapped(const ip::address& a) {
  // An IPv4-mapped IPv6 address becomes its IPv4 form; any other address is returned unchanged.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The host rule against one form of the local address.
bool host_matches(std::string_view host, const ip::address& local) {
  bool local_loopback = is_loopback(local);
  if (core::ascii_iequals(host, "localhost")) return local_loopback;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find('%') != std::string_view::npos) return false;  // no zone identifiers
  boost::system::error_code ec;
  auto named = ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (local_loopback) return is_loopback(named);
  return named == local;
}

}  // namespace

// Exactly one Host field is required. A value with a non-visible byte is turned into an empty
// string, which parse_authority refuses.
bool host_allowed(const http::Headers& headers, const ip::tcp::endpoint& local) {
  auto values = headers.get_all("host");
  if (values.size() != 1) return false;
  std::string_view value = visible_ascii(values[0]) ? values[0] : std::string_view();
  auto authority = parse_authority(value);
  if (!authority || authority->port != local.port()) return false;
  // A dual-stack listener reports its IPv4 clients' local address as ::ffff:a.b.c.d: the
  // rule reads that as a.b.c.d, and what the literal mapped form passed keeps passing.
  auto address = local.address();
  if (host_matches(authority->host, unmapped(address))) return true;
  // The second check runs only when the local address was mapped, comparing the Host against the
  // literal ::ffff: form.
  return address != unmapped(address) && host_matches(authority->host, address);
}

// One leading '+' is accepted and leading zeros are kept, so "+007" gives 7. A lone "+", any sign
// elsewhere, or a value beyond 64 bits gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!visible_ascii(value)) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (!all_digits(value)) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// Items are counted across every Transfer-Encoding field, and chunked reflects only the last item
// seen. "chunked" alone gives Chunked, while "gzip, chunked" or two "chunked" fields give
// Unapplied.
RequestCodings request_codings(const http::Headers& headers) {
  auto values = headers.get_all("transfer-encoding");
  if (values.empty()) return RequestCodings::None;
  std::size_t items = 0;
  bool chunked = false;
  auto tally = [&](std::string_view item) {
    ++items;
    chunked = core::ascii_iequals(item, "chunked");
  };
  for (auto value : values) for_each_list_item(value, tally);
  return items == 1 && chunked ? RequestCodings::Chunked : RequestCodings::Unapplied;
}

// Every Connection field is split on commas and its trimmed, lower-cased tokens are removed as
// header names. Tokens with non-token characters are ignored. The fixed hop-by-hop names are
// removed next. With keep_upgrade, Upgrade survives and Connection is replaced by the single value
// "upgrade".
void strip_hop_by_hop(http::Headers& headers, bool keep_upgrade) {
  std::set<std::string> named;
  for (auto value : headers.get_all("connection")) {
    std::size_t start = 0;
    for (;;) {
      auto comma = value.find(',', start);
      auto token = core::trim_ascii(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!token.empty() && std::all_of(token.begin(), token.end(), is_token_char)) {
        named.insert(core::ascii_lower(token));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& name : named) {
    if (keep_upgrade && name == "upgrade") continue;
    headers.remove(name);
  }
  for (std::string_view name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
                                "upgrade"}) {
    if (keep_upgrade && (name == "connection" || name == "upgrade")) continue;
    headers.remove(name);
  }
  if (keep_upgrade) headers.set("connection", "upgrade");
}

std::string endpoint_url(std::string_view endpoint, std::string_view target) {
  std::string url = http::normalize_base_url(endpoint);
  if (!target.starts_with('/')) url += '/';
  url += target;
  return url;
}

// The guest port replaces the endpoint's port in the built URL; an unparsable endpoint or one
// without a host is an invalid-argument error.
core::Result<std::string> direct_url(std::string_view endpoint, std::string_view target, std::uint16_t guest_port) {
  auto ported = http::detail::with_port(endpoint_url(endpoint, target), guest_port);
  if (ported.unparsable) {
    return core::fail(core::Error::invalid_arg(
        fmt::format("{} is not an endpoint a request can be addressed to: {}", endpoint, ported.text)));
  }
  if (ported.no_host) {
    return core::fail(core::Error::invalid_arg(fmt::format("{} names no host a port can be set on", endpoint)));
  }
  return std::move(ported.text);
}

std::string path_and_query(std::string_view target) {
  if (target.starts_with('/') || target == "*") return std::string(target);
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return "/";  // authority form: no path
  auto rest = target.substr(scheme_end + 3);
  auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  auto out = std::string(rest.substr(path));
  if (auto hash = out.find('#'); hash != std::string::npos) out.erase(hash);
  if (out.starts_with('?')) out.insert(0, 1, '/');
  return out;
}

// Only these three statuses are explained locally; any other status gives nothing and the guest's
// response is relayed as it is.
std::optional<std::string> proxy_refusal_text(std::uint16_t status, std::uint16_t guest_port) {
  switch (status) {
    case 401:
      return std::string(
          "the endpoint proxy rejected the credential (401). On a long-lived tunnel this usually means a minted token "
          "expired without being refreshed; the mint count is the observable that says whether a refresh happened.");
    case 403:
      return fmt::format(
          "the endpoint proxy refused the request for port {} (403 Access to port denied): the minted token's scope "
          "does not cover it. Nothing was wrong with the guest \u2014 the credential never authorized this port.",
          guest_port);
    case 502:
      return fmt::format(
          "the endpoint proxy reached the VM and found nothing listening on port {} (502). The credential is correct "
          "and the scope covers the port, so this is a dead server in the guest rather than an auth problem.",
          guest_port);
    default:
      return std::nullopt;
  }
}

// Every local answer closes the connection after it is sent.
LocalResponse local_answer(std::uint16_t status, std::string_view text) {
  LocalResponse r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.headers.add("connection", "close");
  r.text = std::string(text);
  return r;
}

}  // namespace tarnwick::edges::forward
