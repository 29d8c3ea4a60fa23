// The parts of the client that need no network library: header fields, failure records and
// the connect-to seam's parser.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"
#include "edges/http/client.hpp"
#include "edges/http/failure.hpp"
#include "edges/http/url.hpp"

namespace tarnwick::edges::http {
namespace {

// ASCII only: every other byte, UTF-8 bytes included, passes through unchanged.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// failure_of and failed_after_head find this source by dynamic_cast on an error's own source, so
// they answer only for errors that make_failure built.
class FailureSource final : public core::ErrorSource {
 public:
  FailureSource(Failure f, std::string text, detail::Stage stage)
      : failure_(f), stage_(stage), text_(std::move(text)) {}
  std::string text() const override { return text_; }
  // Example: HttpFailure { failure: Timeout, after_head: false, text: "..." }, with the text
  // quoted by core::quoted.
  std::string debug() const override {
    return fmt::format("HttpFailure {{ failure: {}, after_head: {}, text: {} }}", name(failure_),
                       stage_ == detail::Stage::AfterHead, core::quoted(text_));
  }
  Failure failure() const noexcept { return failure_; }
  detail::Stage stage() const noexcept { return stage_; }

 private:
  Failure failure_;
  detail::Stage stage_;
  std::string text_;
};

// Strips spaces and tabs only; an all-blank entry becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host:port" or "[v6]:port".
bool split_host_port(std::string_view text, std::string& host, std::uint16_t& port) {
  std::string_view h, p;
  // Bracket form: "[::1]:8443" gives host "::1" and port "8443"; a ':' must follow ']' at once, so
  // "[::1]" alone fails.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    // Splits at the last colon; a colon left in the host then rejects an unbracketed IPv6 form
    // such as "::1:443".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // a bare IPv6 address
  }
  if (h.empty() || p.empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The whole text must be digits giving 1 to 65535: "0", "443x" and "70000" all fail.
  if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) return false;
  host.assign(h);
  // Lowered so that the exact comparison in route_to matches Target hosts, which url.cpp also
  // lowers.
  for (auto& c : host) c = lower(c);
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept { return core::ascii_iequals(a, b); }

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removes every field matching case-insensitively, then appends, so the field moves to the end.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// Answers the first match in insertion order; the view points into fields_ and lasts only until
// they change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

std::string_view name(Failure f) noexcept {
  switch (f) {
    case Failure::InvalidRequest: return "InvalidRequest";
    case Failure::Connect: return "Connect";
    case Failure::Tls: return "Tls";
    case Failure::Timeout: return "Timeout";
    case Failure::Idle: return "Idle";
    case Failure::TooLarge: return "TooLarge";
    case Failure::Wire: return "Wire";
    case Failure::Redirects: return "Redirects";
  }
  // Reached only for a value outside the enumerators.
  return "Wire";
}

// Looks only at the error's own source, not at sources further down.
std::optional<Failure> failure_of(const core::Error& error) noexcept {
  if (auto* s = dynamic_cast<const FailureSource*>(error.source())) return s->failure();
  return std::nullopt;
}

bool failed_after_head(const core::Error& error) noexcept {
  auto* s = dynamic_cast<const FailureSource*>(error.source());
  return s != nullptr && s->stage() == detail::Stage::AfterHead;
}

Result<std::vector<ConnectOverride>> parse_connect_to(std::string_view text) {
  std::vector<ConnectOverride> out;
  std::size_t start = 0;
  // The loop runs while start <= size so that the text after the last comma is read. Example:
  // "a:1=b:2," yields one entry, then an empty one that is skipped; empty text yields an empty
  // list.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto entry = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    ConnectOverride o;
    // Splits at the first '='; both sides must be host:port.
    if (eq == std::string_view::npos || !split_host_port(trim(entry.substr(0, eq)), o.host, o.port) ||
        !split_host_port(trim(entry.substr(eq + 1)), o.addr, o.addr_port)) {
      return core::fail(core::Error::invalid_arg(fmt::format(
          "TARNWICK_CONNECT_TO entry {} is not host:port=addr:port (for example "
          "lambda.us-east-1.amazonaws.com:443=127.0.0.1:8443; entries are separated by commas)",
          core::quoted(entry))));
    }
    out.push_back(std::move(o));
  }
  return out;
}

namespace detail {

core::Result<Route> route_to(const Target& t) {
  Route route{t.host, t.port, fmt::format("{}:{}", t.host, t.port)};
  const char* env = std::getenv("TARNWICK_CONNECT_TO");
  // Unset or empty means no override. Otherwise the variable is read and parsed on every call.
  if (env == nullptr || *env == '\0') return route;
  auto entries = parse_connect_to(env);
  // A malformed variable fails every route, even one that no entry names.
  if (!entries) return core::fail(entries.error());
  for (const auto& e : *entries) {
    // The first matching entry wins.
    if (e.host == t.host && e.port == t.port) {
      route.host = e.addr;
      route.port = e.addr_port;
      route.where = fmt::format("{}:{} (for {}:{} through TARNWICK_CONNECT_TO)", e.addr, e.addr_port, t.host, t.port);
      break;
    }
  }
  return route;
}

core::Error make_failure(Failure failure, std::string text, Stage stage) {
  // InvalidRequest maps to InvalidArg, TooLarge and Redirects to Protocol, and every other failure
  // to Retryable.
  core::ErrorKind kind = core::ErrorKind::Retryable;
  if (failure == Failure::InvalidRequest) kind = core::ErrorKind::InvalidArg;
  if (failure == Failure::TooLarge || failure == Failure::Redirects) kind = core::ErrorKind::Protocol;
  // `text` is copied here before it is moved into the error's message.
  auto source = std::make_shared<FailureSource>(failure, text, stage);
  return core::Error::make(kind, std::move(text)).with_source(std::move(source));
}

std::string seconds_text(Duration d) {
  // The count divided by 1000: a count of 500 shows as "0.5", 5000 as "5".
  return core::float_plain(static_cast<double>(d.count()) / 1000.0);
}

}  // namespace detail
}  // namespace tarnwick::edges::http
