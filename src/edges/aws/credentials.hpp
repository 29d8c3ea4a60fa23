// AWS credentials as every signer and credential source passes them around.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarnwick::edges::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // secret: never in a message or repr
  std::optional<std::string> session_token;  // secret
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

}  // namespace tarnwick::edges::aws
