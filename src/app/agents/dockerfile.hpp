// The agent image's Dockerfile: the image pipeline's default Dockerfile with the agents'
// layers spliced in after the daemon is in place, and the working directory handed to the
// agent user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/images/build_request.hpp"
#include "core/agent_kind.hpp"
#include "core/base_image.hpp"
#include "core/error.hpp"
#include "domain/rates.hpp"

namespace tarnwick::app::agents {

// The line after which the agent layers go, and the working-directory line the owner line
// replaces.
inline constexpr std::string_view kSpliceAfterLine = "RUN chmod 0755 /redave";
inline constexpr std::string_view kWorkdirLine = "RUN mkdir -p /workspace";

// Each agent's npm package in profile order, "@" and the pin when one is given; one space apart.
std::string npm_package_list(std::span<const core::AgentSpec> specs);

// The roster checked, then the two agent blocks inserted after the first chmod line of
// `default_text` and its first working-directory line replaced by the owner line; every line
// ends with "\n". A missing anchor is an Unexpected refusal and no text.
core::Result<std::string> splice_agent_layers(std::string_view default_text, std::span<const core::AgentSpec> specs);

// The agent Dockerfile for a roster, a base image and the daemon's port: the default
// Dockerfile with the working directory "/workspace" and no project files, the layers spliced in.
core::Result<std::string> dockerfile(std::span<const core::AgentSpec> specs, const core::BaseImage& base,
                                     std::uint16_t port);

// The image build request of an agent VM, named by its content: the managed al2023 base, the
// agent Dockerfile, the daemon, the role, no artifact yet, 30 s hooks and the size. A pin, the
// daemon or the port changes the name; a model does not.
core::Result<ImageBuildRequest> agent_image_recipe(std::uint16_t port, std::span<const core::AgentSpec> specs,
                                                   std::string_view build_role_arn, std::string binary,
                                                   domain::SizeClass size);

}  // namespace tarnwick::app::agents
