/*
 * Parses the JSON bodies of credential endpoints. parse_object accepts only a JSON object, and
 * member returns the first of several alternative member names that is present.
 * parse_credentials_document checks Code first, then the two required keys, then Expiration.
 * json_error_text turns an error body into a short text with the request's secrets masked.
 */
#include "edges/aws/credentials_document.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/redact.hpp"
#include "core/text.hpp"
#include "edges/aws/provider.hpp"

namespace tarnwick::edges::aws {
namespace {

using nlohmann::json;

std::optional<json> parse_object(std::string_view text) {
  try {
    auto doc = json::parse(text);
    // Valid JSON that is not an object, such as an array, also yields nullopt, so callers treat it
    // like text that does not parse.
    if (doc.is_object()) return doc;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

// The first name present wins, whatever its type: for {"code":1,"Code":"X"} the number is
// returned, and callers then skip it as not text.
const json* member(const json& doc, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto it = doc.find(n); it != doc.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

core::Result<Credentials> parse_credentials_document(std::string_view text, std::string_view where,
                                                     std::span<const std::string> secrets) {
  auto doc = parse_object(text);
  if (!doc) {
    return core::fail(credentials_error(fmt::format(
        "{} answered with a body that is not a JSON object of credentials; check that the endpoint is a "
        "credentials endpoint",
        where)));
  }
  // Code is optional. When it is present it must be exactly the string "Success":
  // {"Code":"Failed"} is quoted in the error, while {"Code":5} is reported as a value that is not
  // text.
  if (const auto* code = member(*doc, {"Code"}); code != nullptr && (!code->is_string() || *code != "Success")) {
    auto shown = code->is_string() ? core::quoted(core::redact_head_chars(code->get<std::string>(), 100, secrets))
                                   : std::string("a value that is not text");
    return core::fail(credentials_error(fmt::format("{} reported Code {} instead of \"Success\"", where, shown)));
  }
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto it = doc->find(name);
    // An empty string counts as absent, so "AccessKeyId":"" fails like a missing key, and an empty
    // Token leaves session_token unset.
    if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto key = text_member("AccessKeyId");
  auto secret = text_member("SecretAccessKey");
  auto token = text_member("Token");
  auto expiration = text_member("Expiration");
  // When both keys are missing, only AccessKeyId is named in the error.
  const char* missing = !key ? "AccessKeyId" : !secret ? "SecretAccessKey" : nullptr;
  if (missing != nullptr) {
    return core::fail(credentials_error(
        fmt::format("{} answered without {} (a non-empty text); the endpoint may not serve credentials", where,
                    missing)));
  }
  Credentials c;
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  c.session_token = std::move(token);
  // Without Expiration, expires_at stays empty. An Expiration that is present but cannot be parsed
  // fails the whole document instead of being dropped.
  if (expiration) {
    auto t = parse_timestamp(*expiration);
    if (!t) {
      return core::fail(credentials_error(
          fmt::format("{} answered with an Expiration that is not an ISO 8601 time", where)));
    }
    c.expires_at = *t;
  }
  return c;
}

std::string json_error_text(std::string_view body, std::span<const std::string> secrets) {
  auto doc = parse_object(body);
  if (!doc) return "no error text";
  std::string out;
  const auto* code = member(*doc, {"code", "Code", "__type"});
  const auto* message = member(*doc, {"message", "Message"});
  if (code != nullptr && code->is_string()) out = core::redact_head_chars(code->get<std::string>(), 100, secrets);
  if (message != nullptr && message->is_string()) {
    // The result is the code alone, the message alone, or "code: message".
    if (!out.empty()) out += ": ";
    out += core::redact_head_chars(message->get<std::string>(), 300, secrets);
  }
  return out.empty() ? "no error text" : out;
}

}  // namespace tarnwick::edges::aws
