/*
 * Computes AWS Signature Version 4 signatures from a request description, without I/O. prepare
 * splits the URL, builds the credential scope, hashes the body and canonicalises headers and path;
 * finish assembles the canonical request and string to sign and derives the signing key.
 * sign_headers, presign_url and trace share those two steps and differ only in the auth query
 * parameters they feed finish and in what they return. Each fails before signing when credentials
 * are null or the URL has no scheme or authority; the two signing calls also refuse settings meant
 * for the other location.
 */
#include "edges/sigv4/signer.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace tarnwick::edges::sigv4 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

struct UrlParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  std::string_view query;
  bool has_query = false;
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts p;
  p.scheme = url.substr(0, sep);
  auto rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto path_at = rest.find_first_of("/?");
  p.authority = rest.substr(0, path_at);
  if (p.authority.empty()) return std::nullopt;
  if (path_at == std::string_view::npos) return p;
  rest = rest.substr(path_at);
  auto q = rest.find('?');
  p.path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    p.has_query = true;
    p.query = rest.substr(q + 1);
  }
  return p;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The host header value a client sends for this authority: no user info, lower case, and no
// port when it is the scheme's default.
std::string host_of(const UrlParts& u) {
  auto auth = u.authority;
  // rfind makes the last "@" end the user info, so an "@" inside that part cannot leak into the
  // host.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth;
  std::string_view port;
  // A bracketed IPv6 literal keeps its inner colons: "[::1]:8080" gives host "[::1]" and port
  // "8080". Without a closing bracket, the whole authority is the host.
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close != std::string_view::npos) {
      host = auth.substr(0, close + 1);
      if (close + 1 < auth.size() && auth[close + 1] == ':') port = auth.substr(close + 2);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  std::string out = lowercase(host);
  auto scheme = lowercase(u.scheme);
  bool default_port = port.empty() || (scheme == "https" && port == "443") ||
                      (scheme == "http" && port == "80");
  if (!default_port) {
    out += ':';
    out += port;
  }
  return out;
}

// RFC 3986 dot-segment removal as the AWS signers do it; empty segments go too.
std::string normalize_path(std::string_view path) {
  // Traced: "/a/./b//../c/" keeps a, drops ".", "" and b (undone by ".."), keeps c, and gives
  // "/a/c/". A ".." at the root is dropped. "/" stays "/", since the trailing slash is added back
  // only after a kept segment.
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The <= bound visits the empty segment after a trailing slash, so the last segment is never
  // skipped.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (!seg.empty() && seg != ".") {
      if (seg == "..") {
        if (!out.empty()) out.pop_back();
      } else {
        out.push_back(seg);
      }
    }
    start = end + 1;
  }
  std::string result = path.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  if (path.back() == '/' && !out.empty()) result += '/';
  return result;
}

// Percent-encodes every byte but the unreserved ones and "/".
std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    // Once slash is npos, the count passed to substr exceeds what remains, so substr takes the
    // rest of the path.
    out += core::percent_encode_component(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a "%" not followed by two hex digits stays as it is. "+" is a plus sign.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound i + 2 < size demands both hex digits inside the string, so a "%4" at the end is
    // copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using Pair = std::pair<std::string, std::string>;

// The query's pairs in their canonical encoding, in URL order.
std::vector<Pair> query_pairs(std::string_view query) {
  std::vector<Pair> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto item = query.substr(start, amp - start);
    // Empty items, as between "&&", are skipped. A key without "=" gets an empty value. Decoding
    // before encoding gives a raw byte and its percent-encoded form the same canonical text.
    if (!item.empty()) {
      auto eq = item.find('=');
      auto key = item.substr(0, eq);
      auto value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      pairs.emplace_back(core::percent_encode_component(decode(key)),
                         core::percent_encode_component(decode(value)));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string join_pairs(const std::vector<Pair>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Collapses each whitespace run to one space and drops leading and trailing runs: "  a \t b  "
// becomes "a b". pending_space is set only after some output, and a trailing run is never flushed.
std::string trim_all(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

// The later steps of the key chain pass raw 32-byte digests, viewed as characters through as_view,
// as the key.
Digest hmac(std::string_view key, std::string_view msg) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len);
  return out;
}

std::string_view as_view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The test is case-insensitive. These headers are left out of the request's own, so a request that
// already carries a signature is not signed with its old values, and header mode adds fresh ones.
bool is_auth_header(std::string_view name) {
  return ieq(name, "authorization") || ieq(name, "x-amz-date") ||
         ieq(name, "x-amz-security-token") || ieq(name, "x-amz-content-sha256");
}

// Computed once by prepare, then read by finish and by the public calls that build the output.
struct Prepared {
  UrlParts url;
  std::string date;   // YYYYMMDDTHHMMSSZ
  std::string scope;  // date/region/service/aws4_request
  std::string signed_headers;
  std::string canonical_headers;
  std::string canonical_uri;
  std::vector<Pair> operation_query;  // URL order
  std::string payload_hash;
  std::vector<Header> added;          // header mode: headers to add, without authorization
};

Result<Prepared> prepare(const SignableRequest& req, const SigningParams& params) {
  if (params.credentials == nullptr) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected, "no credentials to sign with"));
  }
  auto url = split_url(req.url);
  if (!url) {
    return core::fail(core::Error::make(
        core::ErrorKind::Unexpected,
        fmt::format("{} is not an absolute URL (scheme://host/path)", core::quoted(req.url))));
  }
  Prepared p;
  p.url = *url;
  // The scope takes the YYYYMMDD prefix of the amz date, the same prefix that keys the first HMAC
  // in finish.
  p.date = amz_date(params.time);
  p.scope = fmt::format("{}/{}/{}/aws4_request", std::string_view(p.date).substr(0, 8),
                        params.region, params.service);
  const auto& s = params.settings;
  // The body is hashed in both modes; an empty body hashes the empty string.
  p.payload_hash = sha256_hex(req.body);

  // Headers to sign: the request's own (minus any earlier signature), host, then ours.
  std::vector<Pair> headers;
  bool has_host = false;
  if (req.headers) {
    for (const auto& [name, value] : *req.headers) {
      if (is_auth_header(name)) continue;
      auto lname = lowercase(name);
      // The name is compared after lower-casing, so a "Host" header stops the derived one from
      // being added.
      if (lname == "host") has_host = true;
      headers.emplace_back(std::move(lname), value);
    }
  }
  if (!has_host) headers.emplace_back("host", host_of(p.url));
  const auto& creds = *params.credentials;
  // Only header mode adds and signs these three. In query mode they travel as query parameters
  // instead.
  if (s.location == Location::Headers) {
    p.added.emplace_back("x-amz-date", p.date);
    if (creds.session_token) p.added.emplace_back("x-amz-security-token", *creds.session_token);
    if (s.payload_hash_header) p.added.emplace_back("x-amz-content-sha256", p.payload_hash);
    for (const auto& h : p.added) headers.emplace_back(h.first, h.second);
  }
  // Stable sort keeps repeated names in request order.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const Pair& a, const Pair& b) { return a.first < b.first; });
  // Adjacent same-named headers merge into one line, trimmed and comma-joined: " 1 " and "2" under
  // "x-a" give "x-a:1,2\n" and one "x-a" in the signed list.
  for (std::size_t i = 0; i < headers.size();) {
    auto j = i;
    std::string joined;
    while (j < headers.size() && headers[j].first == headers[i].first) {
      if (j > i) joined += ',';
      joined += trim_all(headers[j].second);
      ++j;
    }
    if (!p.signed_headers.empty()) p.signed_headers += ';';
    p.signed_headers += headers[i].first;
    p.canonical_headers += headers[i].first;
    p.canonical_headers += ':';
    p.canonical_headers += joined;
    p.canonical_headers += '\n';
    i = j;
  }

  // With normalisation off, the path is signed exactly as the URL carries it; an empty path still
  // becomes "/".
  std::string path = s.normalize_path ? normalize_path(p.url.path) : std::string(p.url.path);
  if (path.empty()) path.push_back('/');
  // encode_path encodes "%" too, so a URL path holding "%20" is signed as "%2520" in the default
  // flavour.
  p.canonical_uri = s.double_uri_encode ? encode_path(path) : path;
  p.operation_query = query_pairs(p.url.query);
  return p;
}

// Values are percent-encoded here because finish sorts and joins them without encoding. The
// signature is left out, since it is computed over these.
std::vector<Pair> presign_params(const Prepared& p, const SigningParams& params) {
  std::vector<Pair> auth;
  const auto& creds = *params.credentials;
  auth.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  auth.emplace_back("X-Amz-Credential",
                    core::percent_encode_component(creds.access_key_id + "/" + p.scope));
  auth.emplace_back("X-Amz-Date", p.date);
  // The expiry is sent as whole seconds from the settings.
  auth.emplace_back("X-Amz-Expires", std::to_string(params.settings.expires.count()));
  auth.emplace_back("X-Amz-SignedHeaders", core::percent_encode_component(p.signed_headers));
  if (creds.session_token) {
    auth.emplace_back("X-Amz-Security-Token", core::percent_encode_component(*creds.session_token));
  }
  return auth;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Trace finish(const SignableRequest& req, const Prepared& p, const SigningParams& params,
             const std::vector<Pair>& auth_query) {
  auto query = p.operation_query;
  query.insert(query.end(), auth_query.begin(), auth_query.end());
  // The pairs are sorted by encoded key, then by encoded value, over the operation's and auth
  // pairs together. URL order survives only in operation_query, for the emitted URL.
  std::sort(query.begin(), query.end());
  Trace t;
  t.signed_headers = p.signed_headers;
  // canonical_headers already ends in "\n", so this format leaves the blank line before the signed
  // header list.
  t.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", upper(req.method), p.canonical_uri,
                                    join_pairs(query), p.canonical_headers, p.signed_headers,
                                    p.payload_hash);
  t.string_to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, p.date, p.scope,
                                 sha256_hex(t.canonical_request));
  const auto& creds = *params.credentials;
  // Derives the signing key by chaining HMACs: secret, date, region, service, "aws4_request". Only
  // the final key signs the string to sign.
  auto k_date = hmac("AWS4" + creds.secret_access_key, std::string_view(p.date).substr(0, 8));
  auto k_region = hmac(as_view(k_date), params.region);
  auto k_service = hmac(as_view(k_region), params.service);
  auto k_signing = hmac(as_view(k_service), "aws4_request");
  auto sig = hmac(as_view(k_signing), t.string_to_sign);
  t.signature = core::hex_lower(std::span<const std::uint8_t>(sig.data(), sig.size()));
  return t;
}

}  // namespace

Settings default_settings() { return Settings{}; }

Settings s3_settings() {
  Settings s;
  s.double_uri_encode = false;
  s.normalize_path = false;
  s.payload_hash_header = true;
  return s;
}

// Only location and expiry change; path encoding and normalisation keep their default values.
Settings presign_settings(std::chrono::seconds expires) {
  Settings s;
  s.location = Location::QueryString;
  s.expires = expires;
  return s;
}

// Floors to whole seconds and formats in UTC through gmtime_r; the 16-character result fits the
// 32-byte buffer.
std::string amz_date(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string sha256_hex(std::string_view bytes) { return core::sha256_hex(bytes); }

Result<Trace> trace(const SignableRequest& req, const SigningParams& params) {
  auto p = prepare(req, params);
  if (!p) return core::fail(p.error());
  std::vector<Pair> auth;
  // Header mode passes no auth query, so the trace matches what sign_headers signs. Query mode
  // matches presign_url.
  if (params.settings.location == Location::QueryString) auth = presign_params(*p, params);
  return finish(req, *p, params, auth);
}

Result<std::vector<Header>> sign_headers(const SignableRequest& req, const SigningParams& params) {
  if (params.settings.location != Location::Headers) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        "header signing asked with query-string settings"));
  }
  auto p = prepare(req, params);
  if (!p) return core::fail(p.error());
  auto t = finish(req, *p, params, {});
  // The added headers come first, in the order prepare made them, and authorization last. Its
  // credential field uses the unencoded scope.
  std::vector<Header> out = std::move(p->added);
  out.emplace_back("authorization",
                   fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                               params.credentials->access_key_id, p->scope, t.signed_headers,
                               t.signature));
  return out;
}

Result<std::string> presign_url(const SignableRequest& req, const SigningParams& params) {
  if (params.settings.location != Location::QueryString) {
    return core::fail(core::Error::make(core::ErrorKind::Unexpected,
                                        "presigning asked with header-signing settings"));
  }
  auto p = prepare(req, params);
  if (!p) return core::fail(p.error());
  auto auth = presign_params(*p, params);
  auto t = finish(req, *p, params, auth);
  // The emitted query keeps URL order, then auth order, then the signature. It differs from the
  // sorted order that was signed, but it holds the same pairs.
  auto query = p->operation_query;
  query.insert(query.end(), auth.begin(), auth.end());
  query.emplace_back("X-Amz-Signature", t.signature);
  // Scheme and authority are reused verbatim, with user info and port kept. The path is the
  // unnormalised one, and the fragment is dropped.
  return fmt::format("{}://{}{}?{}", p->url.scheme, p->url.authority,
                     p->url.path.empty() ? std::string_view("/") : p->url.path, join_pairs(query));
}

}  // namespace tarnwick::edges::sigv4
