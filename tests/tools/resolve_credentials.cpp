// Test-only: resolves credentials through the default chain for the current environment and
// prints the outcome as one JSON line, so that Python tests can compare it with botocore.
// The secret key is never printed; its SHA-256 stands in for it.
//
//   tarnwick_resolve_credentials [--region R] [--process-timeout-ms N] [--calls N]
//                                [--refresh-window-s S] [--imds-timeout-ms N] [--caller-identity]
//
// --calls asks the same provider N times and lists the key ids it handed out (to watch the
// cache refresh); --caller-identity signs an STS GetCallerIdentity with the credentials and
// prints the Arn that STS saw.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/sha256.hpp"
#include "edges/aws/default_chain.hpp"
#include "edges/aws/sts_https.hpp"

namespace {

using namespace tarnwick::edges::aws;

using tarnwick::core::sha256_hex;

nlohmann::json error_json(const tarnwick::core::Error& e) {
  return {{"ok", false}, {"kind", std::string(tarnwick::core::name(e.kind()))}, {"message", e.message()}};
}

}  // namespace

int main(int argc, char** argv) {
  ChainSettings settings;
  settings.region = "us-east-1";
  int calls = 1;
  bool caller_identity = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--caller-identity") {
      caller_identity = true;
      continue;
    }
    ++i;
    if (arg == "--region") settings.region = value;
    if (arg == "--process-timeout-ms") settings.process_timeout = std::chrono::milliseconds(std::stoll(value));
    if (arg == "--calls") calls = std::stoi(value);
    if (arg == "--refresh-window-s") settings.refresh_window = std::chrono::seconds(std::stoll(value));
    if (arg == "--imds-timeout-ms") settings.imds_timeout = std::chrono::milliseconds(std::stoll(value));
  }
  auto sts = make_https_sts_caller();
  if (!sts) {
    std::puts(error_json(sts.error()).dump().c_str());
    return 0;
  }
  settings.sts = *sts;
  auto http = make_http_caller();
  if (!http) {
    std::puts(error_json(http.error()).dump().c_str());
    return 0;
  }
  settings.http = *http;
  auto provider = make_default_chain(settings);

  nlohmann::json out;
  nlohmann::json keys = nlohmann::json::array();
  for (int n = 0; n < calls; ++n) {
    auto got = provider->provide_credentials();
    if (!got) {
      std::puts(error_json(got.error()).dump().c_str());
      return 0;
    }
    keys.push_back(got->access_key_id);
    if (n > 0) continue;
    out["ok"] = true;
    out["access_key_id"] = got->access_key_id;
    out["secret_sha256"] = sha256_hex(got->secret_access_key);
    out["session_token"] = got->session_token ? nlohmann::json(*got->session_token) : nlohmann::json(nullptr);
    out["expires_at"] = got->expires_at ? nlohmann::json(format_timestamp(*got->expires_at)) : nlohmann::json(nullptr);
    if (caller_identity) {
      StsRequest r;
      r.operation = "GetCallerIdentity";
      r.region = settings.region;
      r.url = sts_endpoint(settings.region);
      r.content_type = "application/x-www-form-urlencoded; charset=utf-8";
      r.body = "Action=GetCallerIdentity&Version=2011-06-15";
      r.credentials = *got;
      auto answer = (*sts)(r);
      if (!answer) {
        std::puts(error_json(answer.error()).dump().c_str());
        return 0;
      }
      out["caller_status"] = answer->status;
      auto arn = xml_path_text(answer->body, {"GetCallerIdentityResponse", "GetCallerIdentityResult", "Arn"});
      out["caller_arn"] = arn ? nlohmann::json(*arn) : nlohmann::json(nullptr);
    }
  }
  out["keys"] = keys;
  std::puts(out.dump().c_str());
  return 0;
}
