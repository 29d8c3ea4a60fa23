// The port forward's fixed rules: which Host a local request may name, the body cap, the
// hop-by-hop headers, the URL a request goes to, and the local answers with their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "edges/forward/http_server.hpp"
#include "edges/http/client.hpp"

namespace tarnwick::edges::forward {

inline constexpr std::uint64_t kBodyCap = 16 * 1024 * 1024;
inline constexpr core::TimeSpan kBodyTimeout{5, 0};

inline constexpr std::string_view kHostRefusal = "the request Host must name the local forward and its port";
inline constexpr std::string_view kBodyTooLarge = "the local request body exceeds 16 MiB";
inline constexpr std::string_view kBodyMalformed = "the local request body is malformed";
inline constexpr std::string_view kBodyTimedOut = "the local request body timed out";

// Whether the request's "host" values name the forward at `local` (the address the
// connection was accepted on): exactly one value, a visible-ASCII authority without "@",
// whose port (80 when absent, but "name:" fails) is the local port and whose host is
// "localhost" (any case) or a literal address: on a loopback local address any loopback
// address passes (127/8 and ::1; "localhost" only there), elsewhere only the local address
// itself. An IPv4-mapped local address (a dual-stack listener's IPv4 client) counts as the
// IPv4 address it maps.
bool host_allowed(const http::Headers& headers, const boost::asio::ip::tcp::endpoint& local);

// A "content-length" value as a number: visible ASCII, one optional "+", then digits
// without overflow; nothing otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Calls `each` with every item of a comma-separated header value, trimmed of spaces and tabs
// (empty items too).
template <class F>
void for_each_list_item(std::string_view list, F&& each) {
  std::size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    auto item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    each(item);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// How a request's "transfer-encoding" values frame its body, all lines and list items taken
// together (items trimmed of spaces and tabs, compared ignoring ASCII case): no such header,
// exactly one "chunked", or anything else, which the forward does not decode.
enum class RequestCodings : std::uint8_t { None, Chunked, Unapplied };
RequestCodings request_codings(const http::Headers& headers);

// Removes the hop-by-hop headers: those named in "connection" (but "upgrade" when
// `keep_upgrade`), then "connection", "keep-alive", "proxy-connection", "transfer-encoding",
// "te", "trailer" and "upgrade" ("connection" and "upgrade" stay when `keep_upgrade`, and
// "connection" becomes exactly "upgrade").
void strip_hop_by_hop(http::Headers& headers, bool keep_upgrade);

// The endpoint without its trailing "/", "https://" in front unless it begins "https://" or
// "http://" (exact case), then the target ("/" put between unless it starts with one).
std::string endpoint_url(std::string_view endpoint, std::string_view target);

// A direct session's URL: endpoint_url with its port replaced by the guest port (implicit
// when it is the scheme's default). Failures: InvalidArg "{endpoint} is not an endpoint a
// request can be addressed to: {reason}" and "{endpoint} names no host a port can be set on".
core::Result<std::string> direct_url(std::string_view endpoint, std::string_view target, std::uint16_t guest_port);

// The path and query of a request target (of an absolute-form one too); "/" when it has none.
std::string path_and_query(std::string_view target);

// The explanation of an endpoint-proxy refusal (401, 403, 502) for `guest_port`; nothing
// for any other status.
std::optional<std::string> proxy_refusal_text(std::uint16_t status, std::uint16_t guest_port);

// A plain-text answer that closes the connection.
LocalResponse local_answer(std::uint16_t status, std::string_view text);

}  // namespace tarnwick::edges::forward
