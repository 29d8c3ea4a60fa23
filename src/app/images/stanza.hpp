// The daemon stanza, the default Dockerfile built around it, and the choice of a build's
// Dockerfile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/images/build_request.hpp"
#include "core/base_image.hpp"

namespace tarnwick::app {

// The stanza line after which the agent image splices its own layers.
inline constexpr std::string_view kStanzaSpliceLine = "RUN chmod 0755 /redave";

// The lines that copy the daemon in and start it as the container's process on `port`; an
// empty workdir counts as none; an ecosystem (0 to 2) adds the copy and install lines of its
// manifest and lockfile. Ends with one "\n".
std::string default_dockerfile_body(std::uint16_t port, std::optional<std::string_view> workdir,
                                    std::optional<std::uint8_t> ecosystem);
// "FROM {docker_ref}\n" and the stanza.
std::string default_dockerfile(std::uint16_t port, std::optional<std::string_view> workdir,
                               const core::BaseImage& base_image, std::optional<std::uint8_t> ecosystem);
// The request's own Dockerfile unchanged, else the default one for its base image and project
// files, without a workdir.
std::string resolve_dockerfile(std::uint16_t port, const ImageBuildRequest& request);

}  // namespace tarnwick::app
