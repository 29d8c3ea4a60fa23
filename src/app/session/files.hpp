// Files and tar archives in and out of the guest, one daemon request each; the two uploads
// go through the ownership hand-off first (see upload.hpp).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/session/session.hpp"
#include "core/error.hpp"

namespace tarnwick::app {

inline constexpr std::string_view kFileContentType = "application/octet-stream";
inline constexpr std::string_view kTarContentType = "application/x-tar";

// PUT "/v1/fs/file?path={}[&mode={}]": the bytes as one file, parents created. The mode is
// an octal text passed on as given; an empty body sends no body.
boost::asio::awaitable<core::Result<void>> put_file(Session session, std::string path, std::string bytes,
                                                    std::optional<std::string> mode);
// PUT "/v1/fs/tar?path={}": the archive unpacked by the daemon under `dir`.
boost::asio::awaitable<core::Result<void>> put_tar(Session session, std::string dir, std::string archive);
// GET "/v1/fs/file?path={}": the whole file.
boost::asio::awaitable<core::Result<std::string>> get_file(Session session, std::string path);
// The bytes of one guest file (one `get_file`).
boost::asio::awaitable<core::Result<std::string>> read_guest_file(Session session, std::string path);
// GET "/v1/fs/tar?path={}": the daemon's archive of the tree, its bytes exactly.
boost::asio::awaitable<core::Result<std::string>> download_tar(Session session, std::string dir);
// False only for NotFound; every other failure is answered as it came.
boost::asio::awaitable<core::Result<bool>> file_exists(Session session, std::string path);

// Through the hand-off: in place on a VM whose default user is root, else staged and
// installed by that user.
boost::asio::awaitable<core::Result<void>> upload_file(Session session, std::string path, std::string bytes,
                                                       std::optional<std::string> mode);
boost::asio::awaitable<core::Result<void>> upload_tar(Session session, std::string dir, std::string archive);

}  // namespace tarnwick::app
