// Files and tar archives in and out of the guest, one daemon request each; the two uploads
// go through the ownership hand-off first (see upload.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/session/session.hpp"
#include "core/error.hpp"
#include "core/shared_bytes.hpp"

namespace tarnwick::app {

inline constexpr std::string_view kFileContentType = "application/octet-stream";
inline constexpr std::string_view kTarContentType = "application/x-tar";

// PUT "/v1/fs/file?path={}[&mode={}]": the bytes as one file, parents created. The mode is
// an octal text passed on as given; an empty body sends no body.
boost::asio::awaitable<core::Result<void>> put_file(Session session, std::string path, core::SharedBytes bytes,
                                                    std::optional<std::string> mode);
// PUT "/v1/fs/tar?path={}": the archive unpacked by the daemon under `dir`.
boost::asio::awaitable<core::Result<void>> put_tar(Session session, std::string dir, core::SharedBytes archive);
// GET "/v1/fs/file?path={}": the whole file.
boost::asio::awaitable<core::Result<std::string>> get_file(Session session, std::string path);
// "/v1/fs/file?path={}" then "&start_line={}" and "&end_line={}" for the bounds given, or
// the InvalidArg refusal of a start of 0 or an inverted range (the start defaults to 1).
core::Result<std::string> file_lines_target(std::string_view path, std::optional<std::uint64_t> start_line,
                                            std::optional<std::uint64_t> end_line);
// GET of the ranged target: the lines the daemon sliced, or the whole file without bounds.
boost::asio::awaitable<core::Result<std::string>> get_file_lines(Session session, std::string path,
                                                                 std::optional<std::uint64_t> start_line,
                                                                 std::optional<std::uint64_t> end_line);
// The bytes of one guest file (one `get_file`).
boost::asio::awaitable<core::Result<std::string>> read_guest_file(Session session, std::string path);
// GET "/v1/fs/tar?path={}": the daemon's archive of the tree, its bytes exactly.
boost::asio::awaitable<core::Result<std::string>> download_tar(Session session, std::string dir);
// The download's GET answered at its head: true at a 2xx (whose body is read and dropped,
// never collected), false only for NotFound; every other failure is answered as it came.
boost::asio::awaitable<core::Result<bool>> file_exists(Session session, std::string path);

// Through the hand-off: in place on a VM whose default user is root, else staged and
// installed by that user.
boost::asio::awaitable<core::Result<void>> upload_file(Session session, std::string path, core::SharedBytes bytes,
                                                       std::optional<std::string> mode);
boost::asio::awaitable<core::Result<void>> upload_tar(Session session, std::string dir, core::SharedBytes archive);

}  // namespace tarnwick::app
