/*
 * Moves guest files and tar archives. The private put and get each send one daemon_request to a
 * path built by file_api_path or tar_download_path. put_file, put_tar, get_file and download_tar
 * differ only in path and content type. file_lines_target checks 1-based inclusive bounds before
 * appending query parameters. file_exists uses daemon_head and turns NotFound into false, while
 * the two uploads build an UploadRequest for upload_with_handoff.
 */
#include "app/session/files.hpp"

#include <fmt/format.h>

#include "app/control/paths.hpp"
#include "app/session/road.hpp"
#include "app/session/upload.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// The answer's body is dropped; any answer daemon_request does not turn into an error counts as
// success.
boost::asio::awaitable<core::Result<void>> put(Session session, std::string path, core::SharedBytes body,
                                               std::string_view content_type) {
  DaemonRequest request("PUT", std::move(path));
  request.headers.emplace_back("content-type", std::string(content_type));
  request.body = std::move(body);
  auto answer = co_await daemon_request(session.transport(), std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return core::Result<void>{};
}

// Returns the answer body as it came, moved out of the response.
boost::asio::awaitable<core::Result<std::string>> get(Session session, std::string path) {
  auto answer = co_await daemon_request(session.transport(), DaemonRequest("GET", std::move(path)));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return std::move(answer->body);
}

}  // namespace

boost::asio::awaitable<core::Result<void>> put_file(Session session, std::string path, core::SharedBytes bytes,
                                                    std::optional<std::string> mode) {
  co_return co_await put(std::move(session), file_api_path(path, mode), std::move(bytes), kFileContentType);
}

boost::asio::awaitable<core::Result<void>> put_tar(Session session, std::string dir, core::SharedBytes archive) {
  co_return co_await put(std::move(session), tar_download_path(dir), std::move(archive), kTarContentType);
}

boost::asio::awaitable<core::Result<std::string>> get_file(Session session, std::string path) {
  co_return co_await get(std::move(session), file_api_path(path, std::nullopt));
}

core::Result<std::string> file_lines_target(std::string_view path, std::optional<std::uint64_t> start_line,
                                            std::optional<std::uint64_t> end_line) {
  const std::uint64_t start = start_line.value_or(1);
  if (start == 0) {
    return core::fail(core::Error::invalid_arg(
        "start_line is 1-based, so 0 is not a line. Line 1 is the first line; a caller working from 0-based "
        "offsets wants start_line=1."));
  }
  if (end_line && *end_line < start) {
    return core::fail(core::Error::invalid_arg(
        fmt::format("end_line {} is before start_line {}. Both bounds are 1-based and inclusive, so end_line must be "
                    "at least start_line. An end_line past the last line is fine and reads through EOF; this "
                    "refusal is for an inverted range, which no file can satisfy.",
                    *end_line, start)));
  }
  std::string target = file_api_path(path, std::nullopt);
  // Appended with "&" because the file path already carries its "?path=" query.
  if (start_line) target += fmt::format("&start_line={}", *start_line);
  if (end_line) target += fmt::format("&end_line={}", *end_line);
  return target;
}

boost::asio::awaitable<core::Result<std::string>> get_file_lines(Session session, std::string path,
                                                                 std::optional<std::uint64_t> start_line,
                                                                 std::optional<std::uint64_t> end_line) {
  auto target = file_lines_target(path, start_line, end_line);
  if (!target) co_return core::fail(std::move(target.error()));
  co_return co_await get(std::move(session), std::move(*target));
}

boost::asio::awaitable<core::Result<std::string>> read_guest_file(Session session, std::string path) {
  co_return co_await get_file(std::move(session), std::move(path));
}

boost::asio::awaitable<core::Result<std::string>> download_tar(Session session, std::string dir) {
  co_return co_await get(std::move(session), tar_download_path(dir));
}

boost::asio::awaitable<core::Result<bool>> file_exists(Session session, std::string path) {
  // The same GET as a download, answered at its head: a file over the body cap still exists.
  // The body is still read (and dropped), so that the connection serves the next call.
  auto found = co_await daemon_head(session.transport(), DaemonRequest("GET", file_api_path(path, std::nullopt)));
  if (found) co_return true;
  // Only a NotFound answer means absent; every other failure, including auth or transport ones, is
  // returned.
  if (found.error().wire_kind() == core::DaemonErrorKind::NotFound) co_return false;
  co_return core::fail(std::move(found.error()));
}

boost::asio::awaitable<core::Result<void>> upload_file(Session session, std::string path, core::SharedBytes bytes,
                                                       std::optional<std::string> mode) {
  // File uploads carry the optional mode; the tar variant below passes none.
  UploadRequest request{std::move(path), std::move(bytes), UploadRequest::Variant::File, std::move(mode)};
  co_return co_await upload_with_handoff(std::move(session), std::move(request));
}

boost::asio::awaitable<core::Result<void>> upload_tar(Session session, std::string dir, core::SharedBytes archive) {
  UploadRequest request{std::move(dir), std::move(archive), UploadRequest::Variant::Tar, std::nullopt};
  co_return co_await upload_with_handoff(std::move(session), std::move(request));
}

}  // namespace tarnwick::app
