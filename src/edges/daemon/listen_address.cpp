/*
 * Turns a listen address given as text into a TCP endpoint, accepting only numeric "a.b.c.d:port"
 * or bracketed "[addr%scope]:port" forms; host names and unbracketed IPv6 are refused. With no
 * address it picks the IPv4 loopback with port 0. Small helpers parse port, IPv4 octets and IPv6
 * with scope, each giving an empty optional on any mismatch, which check_listen_address turns into
 * one invalid-argument error.
 */
#include "edges/daemon/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::edges {

namespace {

namespace ip = boost::asio::ip;

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Empty text and anything but digits fail first; "70000" converts but fails the 65535 check, and
  // "0" passes as port 0.
  if (!all_digits(s)) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Four decimal octets without leading zeros.
std::optional<ip::address_v4> parse_v4(std::string_view s) {
  ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    // The first three parts end at a dot; the fourth is all that remains, so "1.2.3.4.5" fails
    // because "4.5" is not all digits.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if ((i < 3 && dot == std::string_view::npos) || !all_digits(part) || part.size() > 3) return std::nullopt;
    // Refuses "01" or "00" while a lone "0" passes.
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    unsigned value = 0;
    // At most three digits always convert, so the result is not checked; 256 to 999 fail on the
    // next line.
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return ip::address_v4(bytes);
}

// An IPv6 address with an optional numeric scope ("%3").
std::optional<ip::address_v6> parse_v6(std::string_view s) {
  unsigned long scope = 0;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    auto digits = s.substr(pct + 1);
    // An empty scope after "%" fails here, so "fe80::1%" is refused.
    if (!all_digits(digits)) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
    if (ec != std::errc() || end != digits.data() + digits.size() || scope > 0xFFFFFFFFUL) return std::nullopt;
    s = s.substr(0, pct);
  }
  std::string text(s);
  ip::address_v6::bytes_type bytes{};
  if (text.empty() || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return ip::address_v6(bytes, static_cast<ip::scope_id_type>(scope));
}

std::optional<ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed by ":" and at least one more character, so "[::1]" and "[::1]:"
    // fail.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto address = parse_v6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!address || !port) return std::nullopt;
    return ip::tcp::endpoint(*address, *port);
  }
  // The last colon splits host from port; an unbracketed "::1:80" sends "::1" to parse_v4, which
  // refuses it.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return ip::tcp::endpoint(*address, *port);
}

}  // namespace

core::Result<ip::tcp::endpoint> check_listen_address(std::optional<std::string_view> bind) {
  // Port 0 lets the operating system choose a free port when bound.
  if (!bind) return ip::tcp::endpoint(ip::address_v4::loopback(), 0);
  if (auto parsed = parse_socket_address(*bind)) return *parsed;
  return core::fail(core::Error::invalid_arg(fmt::format(
      "{} is not a local address to listen on, such as 127.0.0.1:0: invalid socket address syntax", core::quoted(*bind))));
}

}  // namespace tarnwick::edges
