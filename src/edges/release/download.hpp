// One GET of a release file or of GitHub's API, run on a thread of its own with a
// single-threaded runtime and a fresh HTTP client that live only for that request, so a
// caller on any thread (a blocking-pool thread included) can wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/provision/release.hpp"

namespace tarnwick::edges::release {

using app::provision::DownloadFailure;

inline constexpr const char* kUserAgent = "crates/tarnwick-edges/1.1.1";

struct DownloadSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // From sending to the end of the body.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(300);
  // Requests under this origin (followed by "/") get the API headers and the token.
  std::string api_origin;
};

// GET `url`, following redirects (at most 10); the body at most `cap` bytes (checked on the
// announced length and while reading). Blocks until the request has ended.
std::expected<std::string, DownloadFailure> download(const std::string& url, const std::optional<std::string>& token,
                                                     std::uint64_t cap, const DownloadSettings& settings);

// `download` with these settings, as the GitHub source takes it.
app::provision::Download downloader(DownloadSettings settings);

}  // namespace tarnwick::edges::release
