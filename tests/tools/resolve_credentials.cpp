// Test-only: resolves credentials the way the client does for the current environment and
// prints the outcome as one JSON line, so that Python tests can compare it with botocore.
// The secret key is never printed; its SHA-256 stands in for it.
//
//   tarnwick_resolve_credentials [--region R] [--process-timeout-ms N]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text.hpp"
#include "edges/aws/chain.hpp"

namespace {

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return tarnwick::core::hex_lower(std::span<const std::uint8_t>(digest, len));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick::edges::aws;
  ChainSettings settings;
  settings.region = "us-east-1";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--region") == 0) settings.region = argv[i + 1];
    if (std::strcmp(argv[i], "--process-timeout-ms") == 0) {
      settings.process_timeout = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    }
  }
  auto got = make_local_chain(settings)->provide_credentials();
  nlohmann::json out;
  if (got) {
    out["ok"] = true;
    out["access_key_id"] = got->access_key_id;
    out["secret_sha256"] = sha256_hex(got->secret_access_key);
    out["session_token"] = got->session_token ? nlohmann::json(*got->session_token) : nlohmann::json(nullptr);
    out["expires_at"] = got->expires_at ? nlohmann::json(format_timestamp(*got->expires_at)) : nlohmann::json(nullptr);
  } else {
    out["ok"] = false;
    out["kind"] = std::string(tarnwick::core::name(got.error().kind()));
    out["message"] = got.error().message();
  }
  std::puts(out.dump().c_str());
  return 0;
}
