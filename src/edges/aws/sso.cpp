/*
 * Works out a profile's SSO settings and trades a cached SSO access token for role credentials.
 * sso_params reads the merged profile and, when sso_session is named, the matching sso-session
 * section, gathering every missing key into a single error. SsoProvider::provide_credentials reads
 * the token file named by sso_cache_file_name, checks accessToken and expiresAt against the clock,
 * and calls the portal URL from sso_portal_url with the token in a header. It then turns
 * roleCredentials into Credentials, and each failure message names the settings through what() and
 * the login command to run.
 */
#include "edges/aws/sso.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "edges/aws/sts.hpp"
#include "edges/aws/credentials_document.hpp"
#include "edges/system/read_file.hpp"

namespace tarnwick::edges::aws {
namespace {

using nlohmann::json;
using namespace std::chrono;

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A SHA-1 digest sets len to 20, so the name is 40 lower-case hex characters.
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return core::hex_lower(std::span<const std::uint8_t>(digest, len));
}

std::string what(const SsoParams& p) {
  return p.session_name ? fmt::format("sso-session \"{}\" (profile \"{}\")", *p.session_name, p.profile)
                        : fmt::format("profile \"{}\"", p.profile);
}

// Returns a pointer so callers can tell a missing key (null) from an empty value.
const std::string* find(const ProfileValues& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// Cached tokens carry "...Z" times; older tools wrote "...UTC".
std::optional<system_clock::time_point> token_time(std::string text) {
  // A trailing "UTC" is replaced by "Z" so that parse_timestamp accepts the text.
  if (text.ends_with("UTC")) text.replace(text.size() - 3, 3, "Z");
  return parse_timestamp(text);
}

}  // namespace

core::Result<std::optional<SsoParams>> sso_params(const ProfileFiles& files, const std::string& profile) {
  // Merged keys, so SSO settings may come from either file.
  auto p = files.merged(profile);
  const auto* session = find(p, "sso_session");
  const auto* start_url = find(p, "sso_start_url");
  // A profile without SSO keys is not an error: the empty optional lets the caller try other
  // sources.
  if (session == nullptr && start_url == nullptr) return std::optional<SsoParams>();
  SsoParams out;
  out.profile = profile;
  std::vector<std::string> missing;
  if (session != nullptr) {
    // When both sso_session and sso_start_url are present, the session wins, and the profile's own
    // sso_start_url is only checked for agreement below.
    out.session_name = *session;
    auto it = files.sso_sessions.find(*session);
    if (it == files.sso_sessions.end()) {
      return core::fail(credentials_error(fmt::format(
          "profile \"{}\" names sso_session \"{}\", but {} has no [sso-session {}] section; add it or correct the "
          "name",
          profile, *session, files.config_path.empty() ? "the config file" : files.config_path, *session)));
    }
    const auto& s = it->second;
    // Each key may sit in the session section or the profile; when both hold it they must agree,
    // and the session's copy is used.
    for (const char* key : {"sso_start_url", "sso_region"}) {
      const auto* in_session = find(s, key);
      const auto* in_profile = find(p, key);
      if (in_session != nullptr && in_profile != nullptr && *in_session != *in_profile) {
        return core::fail(credentials_error(fmt::format(
            "profile \"{}\" and its sso-session \"{}\" give different values of {}; keep the one in the "
            "sso-session section",
            profile, *session, key)));
      }
      const auto* v = in_session != nullptr ? in_session : in_profile;
      // An empty value counts as missing, the same as an absent key.
      if (v == nullptr || v->empty()) {
        missing.emplace_back(key);
      } else {
        (std::string_view(key) == "sso_start_url" ? out.start_url : out.sso_region) = *v;
      }
    }
  } else {
    out.start_url = *start_url;
    if (out.start_url.empty()) missing.emplace_back("sso_start_url");
    if (const auto* r = find(p, "sso_region"); r != nullptr && !r->empty()) {
      out.sso_region = *r;
    } else {
      missing.emplace_back("sso_region");
    }
  }
  // Account and role always come from the profile, in both the session and legacy forms.
  if (const auto* a = find(p, "sso_account_id"); a != nullptr && !a->empty()) {
    out.account_id = *a;
  } else {
    missing.emplace_back("sso_account_id");
  }
  if (const auto* r = find(p, "sso_role_name"); r != nullptr && !r->empty()) {
    out.role_name = *r;
  } else {
    missing.emplace_back("sso_role_name");
  }
  if (!missing.empty()) {
    std::string list;
    // With sso_region and sso_role_name missing, the list reads "sso_region, sso_role_name" and
    // the message says "them".
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return core::fail(credentials_error(fmt::format(
        "profile \"{}\" signs in through SSO but lacks {}; add {} (`aws configure sso` writes them)", profile,
        list, missing.size() == 1 ? "it" : "them")));
  }
  return std::optional<SsoParams>(std::move(out));
}

std::string sso_cache_file_name(const SsoParams& p) {
  return sha1_hex(p.session_name ? *p.session_name : p.start_url) + ".json";
}

std::string sso_portal_url(const SsoParams& p) {
  // Regions beginning "cn-" use the other domain, so cn-north-1 gives
  // portal.sso.cn-north-1.amazonaws.com.cn.
  std::string_view suffix = std::string_view(p.sso_region).starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  // Role and account are percent-encoded; the region is inserted as given and goes through
  // check_endpoint_region in provide_credentials before any request.
  return fmt::format("https://portal.sso.{}.{}/federation/credentials?role_name={}&account_id={}", p.sso_region,
                     suffix, core::percent_encode_component(p.role_name),
                     core::percent_encode_component(p.account_id));
}

std::string sso_login_command(const SsoParams& p) {
  if (p.session_name) return fmt::format("aws sso login --sso-session {}", *p.session_name);
  return fmt::format("aws sso login --profile {}", p.profile);
}

core::Result<Credentials> SsoProvider::provide_credentials() {
  auto login = sso_login_command(params_);
  // Without a cache folder there is no path to try, so this fails before hashing anything.
  if (cache_dir_.empty()) {
    return core::fail(credentials_error(fmt::format(
        "the SSO token cache of {} cannot be found: no home directory is known (set HOME)", what(params_))));
  }
  auto path = cache_dir_ + "/" + sso_cache_file_name(params_);
  auto read = read_file_bytes(path);
  if (!read) {
    int err = read.error().error;
    // A missing file that was never opened means no login has happened yet; any other failure
    // reports the errno text.
    if (err == ENOENT && !read.error().opened) {
      return core::fail(credentials_error(fmt::format(
          "there is no SSO token for {} in {}; run `{}` and try again", what(params_), cache_dir_, login)));
    }
    return core::fail(credentials_error(fmt::format("could not read the SSO token file {} of {}: {}; run `{}` to "
                                                    "write a new one",
                                                    path, what(params_), std::strerror(err), login)));
  }
  json doc;
  // Malformed JSON becomes null, so the is_object check below covers both bad syntax and a
  // non-object.
  try {
    doc = json::parse(*read);
  } catch (const json::exception&) {
    doc = nullptr;
  }
  auto bad_token = [&](std::string_view problem) {
    return core::fail(credentials_error(fmt::format("the SSO token file {} of {} {}; run `{}` to write a new one",
                                                    path, what(params_), problem, login)));
  };
  if (!doc.is_object()) return bad_token("is not a JSON object");
  auto token_it = doc.find("accessToken");
  if (token_it == doc.end() || !token_it->is_string() || token_it->get_ref<const std::string&>().empty()) {
    return bad_token("holds no accessToken");
  }
  auto expires_it = doc.find("expiresAt");
  if (expires_it == doc.end() || !expires_it->is_string()) return bad_token("holds no expiresAt");
  auto expires = token_time(expires_it->get<std::string>());
  if (!expires) return bad_token("has an expiresAt that is not an ISO 8601 time");
  // A token is treated as expired from its expiresAt instant onward; no renewal is tried.
  if (clock_() >= *expires) {
    return core::fail(credentials_error(fmt::format("the SSO token of {} expired at {}; run `{}` and try again",
                                                    what(params_), format_timestamp(*expires), login)));
  }
  if (!http_) return core::fail(credentials_error("no HTTP client is configured for the SSO portal"));
  // The region is checked before it is used in the portal host name.
  if (auto region = check_endpoint_region(params_.sso_region, what(params_)); !region)
    return core::fail(std::move(region.error()));

  HttpCall call;
  call.url = sso_portal_url(params_);
  call.headers = {{"x-amz-sso_bearer_token", token_it->get<std::string>()}, {"accept", "application/json"}};
  const std::vector<std::string> secrets{token_it->get<std::string>()};  // the portal may quote it back
  auto where = fmt::format("the SSO portal (GetRoleCredentials for role {} in account {}, {})", params_.role_name,
                           params_.account_id, what(params_));
  auto answer = http_(call);
  if (!answer) {
    return core::fail(credentials_error(fmt::format("{} could not be reached: {}", where, answer.error().message()))
                          .with_source(answer.error()));
  }
  // 401 and 403 get their own message, which points at logging in again and at the role
  // assignment.
  if (answer->status == 401 || answer->status == 403) {
    return core::fail(credentials_error(fmt::format("{} refused the cached token (HTTP {}, {}); run `{}` and try "
                                                    "again, and check that the role is assigned to you",
                                                    where, answer->status, json_error_text(answer->body, secrets),
                                                    login)));
  }
  // Any other status outside 2xx is reported with the error text taken from the body.
  if (answer->status < 200 || answer->status > 299) {
    return core::fail(credentials_error(fmt::format("{} answered HTTP {} ({}); check sso_account_id and "
                                                    "sso_role_name, and try again",
                                                    where, answer->status, json_error_text(answer->body, secrets))));
  }
  json reply;
  try {
    reply = json::parse(answer->body);
  } catch (const json::exception&) {
    reply = nullptr;
  }
  const json* rc = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("roleCredentials"); it != reply.end() && it->is_object()) rc = &*it;
  }
  if (rc == nullptr) {
    return core::fail(credentials_error(fmt::format("{} answered without a roleCredentials object", where)));
  }
  // Absent, non-string and empty fields all count as missing.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = rc->find(name);
    if (it == rc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  Credentials c;
  auto key = text("accessKeyId");
  auto secret = text("secretAccessKey");
  auto session = text("sessionToken");
  auto exp = rc->find("expiration");
  // Only the first missing field, in this order, is named in the error.
  const char* missing = !key                                                   ? "accessKeyId"
                        : !secret                                              ? "secretAccessKey"
                        : !session                                             ? "sessionToken"
                        : exp == rc->end() || !exp->is_number_integer() ? "expiration"
                                                                               : nullptr;
  if (missing != nullptr) {
    return core::fail(credentials_error(
        fmt::format("{} answered without roleCredentials.{} (or with a value of the wrong type)", where, missing)));
  }
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  c.session_token = std::move(*session);
  // expiration counts milliseconds since the epoch, so 1500 becomes a time 1.5 s after it.
  c.expires_at = system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(exp->get<std::int64_t>())));
  return c;
}

}  // namespace tarnwick::edges::aws
