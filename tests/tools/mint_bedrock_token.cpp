// Test-only: mints one Bedrock bearer token and prints it as one JSON line, so that Python
// tests can compare it with botocore's presign.
//
//   mint_bedrock_token --region R --ttl SECONDS [--access-key K --secret S [--token T]
//                      [--expires-at UNIX_SECONDS]]
//
// With --access-key the given credentials are presigned with at the wall clock's now;
// without, the default credential chain of the environment is asked.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/time_span.hpp"
#include "edges/runtime/shared_runtime.hpp"
#include "edges/sigv4/bedrock_token.hpp"

namespace {

using namespace tarnwick;

nlohmann::json error_json(const core::Error& e) {
  return {{"ok", false}, {"kind", std::string(core::name(e.kind()))}, {"message", e.message()}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string region = "us-east-1";
  double ttl = 43200;
  std::optional<edges::aws::Credentials> explicit_credentials;
  edges::aws::Credentials given;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--region") region = value;
    if (arg == "--ttl") ttl = std::stod(value);
    if (arg == "--access-key") given.access_key_id = value;
    if (arg == "--secret") given.secret_access_key = value;
    if (arg == "--token") given.session_token = value;
    if (arg == "--expires-at") {
      given.expires_at = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(std::stod(value))));
    }
  }
  if (!given.access_key_id.empty()) explicit_credentials = given;
  auto lifetime = core::seconds_to_duration_checked(ttl, "");
  if (!lifetime) {
    std::puts(error_json(lifetime.error()).dump().c_str());
    return 0;
  }
  const core::Region where = core::Region::unlisted(region);
  core::Result<core::BearerToken> token = core::fail(core::Error::make(core::ErrorKind::Unexpected, "not minted"));
  if (explicit_credentials) {
    auto presigned = edges::bedrock::presign_bedrock_token(*explicit_credentials, where, *lifetime,
                                                           std::chrono::system_clock::now());
    if (presigned) {
      token = edges::bedrock::bearer_token(std::move(*presigned), where);
    } else {
      token = core::fail(std::move(presigned.error()));
    }
  } else {
    auto rt = edges::shared_runtime();
    if (!rt) return 2;
    auto joined = (*rt)->block_on(edges::bedrock::mint_bedrock_token_from_chain(where, *lifetime));
    if (!joined) return 2;
    if (*joined) {
      token = edges::bedrock::bearer_token(std::move(**joined), where);
    } else {
      token = core::fail(std::move(joined->error()));
    }
  }
  if (!token) {
    std::puts(error_json(token.error()).dump().c_str());
    return 0;
  }
  nlohmann::json out = {{"ok", true}, {"text", token->expose()}, {"expires_at", token->expires_at()}};
  std::puts(out.dump().c_str());
  return 0;
}
