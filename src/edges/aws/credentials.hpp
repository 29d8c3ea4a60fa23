// AWS credentials as every signer and credential source passes them around.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::edges::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // secret: never in a message or repr
  std::optional<std::string> session_token;  // secret
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

// The secret values of a set of credentials, for masking in any text a peer sends back (the
// access key id is not one: services name it in their own messages).
inline std::vector<std::string> secret_values(const Credentials& c) {
  std::vector<std::string> out{c.secret_access_key};
  if (c.session_token) out.push_back(*c.session_token);
  return out;
}

}  // namespace tarnwick::edges::aws
