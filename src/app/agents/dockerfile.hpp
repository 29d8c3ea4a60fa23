// The agent image's Dockerfile: the image pipeline's default Dockerfile with the agents'
// layers spliced in after the daemon is in place, and the working directory handed to the
// agent user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/error.hpp"

namespace tarnwick::app::agents {

// The line after which the agent layers go, and the working-directory line the owner line
// replaces.
inline constexpr std::string_view kSpliceAfterLine = "RUN chmod 0755 /redave";
inline constexpr std::string_view kWorkdirLine = "RUN mkdir -p /workspace";

// Each agent's npm package in profile order, "@" and the pin when one is given; one space apart.
std::string npm_package_list(const std::vector<core::AgentSpec>& specs);

// The roster checked, then the two agent blocks inserted after the first chmod line of
// `default_text` and its first working-directory line replaced by the owner line; every line
// ends with "\n". A missing anchor is an Unexpected refusal and no text.
core::Result<std::string> splice_agent_layers(std::string_view default_text, const std::vector<core::AgentSpec>& specs);

}  // namespace tarnwick::app::agents
