// The upload ownership hand-off. The daemon writes uploads as root; on a VM whose image runs
// commands as a non-root default user, files written in place would belong to root and a
// root write into the user's tree could be steered through a planted symbolic link. Such a
// VM gets every upload through a root-owned private stage under "/tmp", handed to the user
// and installed by the user, all through one fixed script with positional arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/session/session.hpp"
#include "core/error.hpp"
#include "core/exec_options.hpp"
#include "core/shared_bytes.hpp"

namespace tarnwick::app {

// The health header that says the image configures a default user ("1").
inline constexpr std::string_view kDefaultUserHeader = "tarnwick-default-user-configured";
inline constexpr std::string_view kStagePrefix = "/tmp/.tarnwick-upload-";

struct UploadRequest {
  enum class Variant : std::uint8_t { File, Tar };
  std::string path;
  core::SharedBytes bytes;  // the caller's buffer, never copied
  Variant variant = Variant::File;
  std::optional<std::string> mode;  // file variant only
};

// The one POSIX sh text every hand-off command runs: `$0` "tarnwick-upload", `$1` the
// operation, then its arguments.
std::string_view upload_script() noexcept;

// The session's default user, probed once: (0, 0) when the health answer has no marker,
// else "id -u; id -g" run as that user. A failure stores nothing.
boost::asio::awaitable<core::Result<UploadIdentity>> upload_identity(Session session);

// Runs argv with the hand-off settings (root: as user 0, else as the default user) and
// answers its standard output; a command that did not exit 0 is ExecFailed "upload
// ownership handoff failed: {stderr}".
// Every hand-off command's settings: cwd "/", a fixed PATH, shell start-up variables
// emptied, a 60 s deadline in the guest, user 0 when `as_root` (else the default user).
core::ExecOptions handoff_options(std::string exec_id, std::vector<std::string> argv, bool as_root);
boost::asio::awaitable<core::Result<std::string>> run_handoff_command(Session session, std::vector<std::string> argv,
                                                                      bool as_root);
boost::asio::awaitable<core::Result<std::string>> run_upload_script(Session session, std::string operation,
                                                                    std::vector<std::string> args, bool as_root);

// Writes the upload in place (default user root) or through the hand-off.
boost::asio::awaitable<core::Result<void>> upload_with_handoff(Session session, UploadRequest request);

// The identity answer: exactly two unsigned 32-bit decimal numbers.
std::optional<UploadIdentity> read_identity_output(std::string_view output);
// The trimmed `prepare` answer when it is the prefix and one or more ASCII letters or digits.
std::optional<std::string> read_stage_output(std::string_view output);

}  // namespace tarnwick::app
