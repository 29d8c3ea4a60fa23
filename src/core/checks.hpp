// Local checks of identifiers, ports and the service model's member shapes, run before any
// request is built. Every refusal is InvalidArg; `member` is the wire name the message names.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::core {

using Check = Result<void>;

// 1 to 256 bytes, and never "." or "..".
Check require_identifier(std::string_view member, std::string_view value);
// Refuses "." and "..": URL normalisation would resolve such a path segment away and the
// request would address another resource. Every value that becomes a whole path segment
// (identifiers, versions, build ids) goes through it.
Check require_path_segment(std::string_view member, std::string_view value);
// Refuses port 0.
Check check_port_number(std::string_view member, std::uint16_t port);

// The Version shape: 1 to 2048 bytes, no ASCII white space.
Check validate_version_shape(std::string_view member, std::string_view value);
// The NonBlankString shape: the same bounds as Version.
Check validate_non_blank_string(std::string_view member, std::string_view value);
// The RoleArn shape: 20 to 2048 bytes and arn:aws…:iam::<12 digits>:role/<name>.
Check validate_role_arn(std::string_view member, std::string_view value);
// logging.cloudWatch.logGroup: 1 to 512 bytes of letters, digits and `_ - / . #`.
Check validate_log_group(std::string_view value);
// logging.cloudWatch.logStream: 1 to 495 bytes (room for the per-build suffix), no ":" or "*".
Check validate_log_stream(std::string_view value);

}  // namespace tarnwick::core
