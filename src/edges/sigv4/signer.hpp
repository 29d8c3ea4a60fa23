// AWS Signature Version 4: header signing (default and S3 flavours) and query presigning.
// Pure computation over a request description; nothing here touches the network.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "edges/aws/credentials.hpp"

namespace tarnwick::edges::sigv4 {

using core::Result;
using Header = std::pair<std::string, std::string>;

enum class Location : std::uint8_t { Headers, QueryString };

struct Settings {
  // The default flavour encodes the URL's path once more (so an already encoded path ends up
  // double-encoded); S3 signs the path exactly as the URL carries it.
  bool double_uri_encode = true;
  // Remove "." and ".." segments and empty segments before encoding (not for S3).
  bool normalize_path = true;
  // Sign and send the payload hash in "x-amz-content-sha256" (S3).
  bool payload_hash_header = false;
  Location location = Location::Headers;
  // X-Amz-Expires of a presigned request.
  std::chrono::seconds expires{3600};
};

// The defaults the control plane and STS sign with.
Settings default_settings();
// S3: single encoding, no path normalisation, signed x-amz-content-sha256.
Settings s3_settings();
// Query-string presigning valid for `expires`.
Settings presign_settings(std::chrono::seconds expires);

// What gets signed. The URL is absolute (scheme, authority, path, optional query); its path
// and query are signed as the URL carries them (see Settings). A "host" header is derived from
// the URL unless the request carries one.
struct SignableRequest {
  std::string_view method;
  std::string_view url;
  const std::vector<Header>* headers = nullptr;  // may be null: no headers
  std::string_view body;                          // hashed for the payload hash
};

struct SigningParams {
  const aws::Credentials* credentials = nullptr;
  std::string region;
  std::string service;
  // Taken where the parameters are made, so a signer call without an explicit time signs
  // with the wall clock of its caller; tests pass a fixed time.
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  Settings settings = default_settings();
};

// Header signing: the headers to add to the request, in the order they should be added
// ("x-amz-date", then "x-amz-security-token" with temporary credentials, then
// "x-amz-content-sha256" in the S3 flavour, then "authorization").
Result<std::vector<Header>> sign_headers(const SignableRequest& request, const SigningParams& params);

// Query presigning: the URL with the operation's own query first, then X-Amz-Algorithm,
// X-Amz-Credential, X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders, X-Amz-Security-Token (with
// temporary credentials) and X-Amz-Signature.
Result<std::string> presign_url(const SignableRequest& request, const SigningParams& params);

// The intermediate forms, exposed for tests and diagnostics.
struct Trace {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string signed_headers;
};
Result<Trace> trace(const SignableRequest& request, const SigningParams& params);

// "YYYYMMDDTHHMMSSZ" of a time (UTC).
std::string amz_date(std::chrono::system_clock::time_point t);
// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarnwick::edges::sigv4
