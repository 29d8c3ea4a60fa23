// A task's own Dockerfile turned into one the image pipeline can build: the daemon stanza
// appended, after the checks that would otherwise let the stanza be swallowed or misread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::app {

// InvalidArg at the first refusal: no FROM, an unterminated heredoc, a trailing line
// continuation, the keepalive setting, port 0, a workdir that is not one absolute path, or
// an inherited workdir the task never sets. An empty workdir counts as none.
core::Result<std::string> wrap_dockerfile(std::string_view task, std::optional<std::uint16_t> port,
                                          std::optional<std::string> workdir, bool inherit_workdir);

}  // namespace tarnwick::app
