/*
 * Finds the container credentials endpoint and fetches credentials from it. container_endpoint
 * picks the URL from the environment, and container_host_allowed limits which hosts a plain-http
 * full URI may name. On every call, ContainerProvider::provide_credentials reads the Authorization
 * token afresh and builds one HttpCall. fetch_once sends that call, and the call is sent a second
 * time only after a transport failure or a 5xx answer. The answer body goes to
 * parse_credentials_document or json_error_text, with the token passed as a secret to mask in any
 * text they quote.
 */
#include "edges/aws/container.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.hpp"
#include "edges/aws/credentials_document.hpp"
#include "edges/http/url.hpp"
#include "edges/system/read_file.hpp"

namespace tarnwick::edges::aws {
namespace {

// A CR or LF inside a header value would end the header early, so any token holding one is
// rejected instead of sent.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The Authorization value: the token file wins over the variable; nothing when neither is set.
core::Result<std::optional<std::string>> authorization(const EnvLookup& env) {
  // The token file takes precedence: once the file variable is set,
  // AWS_CONTAINER_AUTHORIZATION_TOKEN is never consulted, even when the file cannot be read.
  if (auto file = non_empty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto read = read_file_bytes(*file);
    if (!read) {
      return core::fail(credentials_error(fmt::format(
          "could not read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE {}: {}; check the path and that this user may "
          "read it",
          *file, std::strerror(read.error().error))));
    }
    // Only trailing CR and LF are stripped, so a file holding "abc\r\n" yields "abc", while "a\nb"
    // is still rejected below.
    std::string token = std::move(*read);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // A file holding only "\n" trims to empty and fails here instead of sending an empty header.
    if (token.empty() || has_line_break(token)) {
      return core::fail(credentials_error(fmt::format(
          "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE {} {}; it must hold the token on one line", *file,
          token.empty() ? "is empty" : "holds a line break inside the token")));
    }
    return std::optional<std::string>(std::move(token));
  }
  // Unlike the file, the variable is not trimmed, so a trailing newline in it is an error.
  if (auto token = non_empty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    if (has_line_break(*token)) {
      return core::fail(credentials_error(
          "AWS_CONTAINER_AUTHORIZATION_TOKEN holds a line break; it must hold the token on one line"));
    }
    return std::optional<std::string>(std::move(*token));
  }
  // An empty optional means no Authorization header is sent; it is not an error.
  return std::optional<std::string>();
}

}  // namespace

bool container_host_allowed(std::string_view host) {
  // a | 0x20 lowercases ASCII letters and leaves the lowercase literal unchanged, so "LocalHost"
  // matches; the size check keeps std::equal within the nine characters of the literal.
  if (host.size() == 9 && std::equal(host.begin(), host.end(), "localhost", [](char a, char b) { return (a | 0x20) == b; })) return true;
  boost::system::error_code ec;
  // Any host name other than localhost fails to parse as an address and is refused here.
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (v4.is_loopback()) return true;
    address = v4;
  }
  // These statics are built once, on the first call.
  static const auto ecs = boost::asio::ip::make_address("169.254.170.2");
  static const auto eks = boost::asio::ip::make_address("169.254.170.23");
  static const auto eks6 = boost::asio::ip::make_address("fd00:ec2::23");
  return address == ecs || address == eks || address == eks6;
}

core::Result<std::optional<std::string>> container_endpoint(const EnvLookup& env) {
  if (auto relative = non_empty(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    std::string path = relative->starts_with('/') ? *relative : "/" + *relative;
    // When both variables are set, the relative URI is used and the full URI is neither read nor
    // validated.
    return std::optional<std::string>("http://169.254.170.2" + path);
  }
  auto full = non_empty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!full) return std::optional<std::string>();
  auto target = http::detail::parse_target(*full);
  if (!target) {
    return core::fail(credentials_error(fmt::format(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http:// or https:// URL ({}); correct it",
        target.error().message())));
  }
  // An https URL is accepted for any host; only plain http is limited to the listed hosts.
  if (!target->tls && !container_host_allowed(target->host)) {
    return core::fail(credentials_error(fmt::format(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI names host {} over plain http; only a loopback address, localhost, "
        "169.254.170.2, 169.254.170.23 or fd00:ec2::23 may serve credentials over http; use https or one of "
        "those hosts",
        core::quoted(target->host))));
  }
  // The caller gets the full URI exactly as written, not a form rebuilt from the parsed target.
  return std::optional<std::string>(*full);
}

core::Result<Credentials> ContainerProvider::fetch_once(const HttpCall& call, bool& worth_retrying) {
  // The query is left out of messages: an endpoint may carry a key there.
  auto where = fmt::format("the container credentials endpoint {}", url_.substr(0, url_.find('?')));
  auto answer = http_(call);
  // The flag is set before any return, so the caller sees it for every outcome: true for a
  // transport failure or a status of 500 or above, false for a 4xx answer or a 2xx body that does
  // not parse.
  worth_retrying = !answer || answer->status >= 500;
  if (!answer) {
    return core::fail(credentials_error(fmt::format("{} could not be reached: {}", where, answer.error().message()))
                          .with_source(answer.error()));
  }
  std::vector<std::string> secrets;  // the authorization token, which the answer may quote
  // The exact match on "authorization" relies on provide_credentials adding that header name in
  // lowercase.
  for (const auto& [name, value] : call.headers) {
    if (name == "authorization") secrets.push_back(value);
  }
  // A 403 answer, for example, becomes an error that carries the masked code and message of its
  // JSON body.
  if (answer->status < 200 || answer->status > 299) {
    return core::fail(credentials_error(fmt::format(
        "{} answered HTTP {} ({}); check the endpoint and its authorization token", where, answer->status,
        json_error_text(answer->body, secrets))));
  }
  return parse_credentials_document(answer->body, where, secrets);
}

core::Result<Credentials> ContainerProvider::provide_credentials() {
  // This check runs before the token is read, so a missing client never touches the token file.
  if (!http_) return core::fail(credentials_error("no HTTP client is configured for the container credentials endpoint"));
  auto token = authorization(env_);
  if (!token) return core::fail(token.error());
  HttpCall call;
  call.url = url_;
  call.timeout = kTimeout;
  call.headers.emplace_back("accept", "application/json");
  if (*token) call.headers.emplace_back("authorization", **token);
  bool worth_retrying = false;
  auto got = fetch_once(call, worth_retrying);
  // One more try after a failed connection or a server fault; a refusal or a bad document
  // will not change.
  if (!got && worth_retrying) got = fetch_once(call, worth_retrying);
  return got;
}

}  // namespace tarnwick::edges::aws
