// The file calls of a Python session: each takes the live session under the session rule
// (a sandbox-held one keeps the sandbox lock for the whole transfer) and runs one file call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/sandbox/held_session.hpp"
#include "core/error.hpp"

namespace tarnwick::app {

boost::asio::awaitable<core::Result<void>> upload_file_locked(SessionHolder holder, std::string path,
                                                              std::string bytes, std::optional<std::string> mode);
boost::asio::awaitable<core::Result<void>> upload_tar_locked(SessionHolder holder, std::string dir,
                                                             std::string archive);
// The range is checked once the session is taken, so a lost session is refused first.
boost::asio::awaitable<core::Result<std::string>> download_file_locked(SessionHolder holder, std::string path,
                                                                       std::optional<std::uint64_t> start_line,
                                                                       std::optional<std::uint64_t> end_line);
boost::asio::awaitable<core::Result<std::string>> download_tar_locked(SessionHolder holder, std::string dir);
boost::asio::awaitable<core::Result<bool>> file_exists_locked(SessionHolder holder, std::string path);

}  // namespace tarnwick::app
