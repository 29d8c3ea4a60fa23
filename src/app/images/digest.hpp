// Content digests of an image recipe and the content-addressed image names derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/images/build_request.hpp"
#include "app/images/project_files.hpp"
#include "core/agent_kind.hpp"
#include "core/error.hpp"

namespace tarnwick::app {

inline constexpr std::string_view kBuildContextDomain = "tarnwick-build-context/1";
inline constexpr std::string_view kEnsureImageDomain = "tarnwick-ensure-image/2";

// The digest of the bytes that go into a build: daemon, Dockerfile, project pair and context
// files, each framed; an empty context adds nothing. 64 lower-case hex characters.
std::string context_digest(std::string_view binary, std::string_view dockerfile,
                           const ProjectFiles* project_files, std::span<const ContextEntry> context);
// The context digest together with every create-call parameter that changes the image; the
// name, artifact location, role, tags and token scope are left out.
std::string recipe_digest(std::string_view context_digest, const ImageBuildRequest& request);
// "{cleaned prefix}-{first 12 of the digest}", at most 64 characters; InvalidArg when the
// prefix keeps no admissible character.
core::Result<std::string> derive_image_name(std::string_view prefix, std::string_view recipe_digest);
// The content-addressed name of an agent VM's image: the request's Dockerfile (or the default
// one for `port`), no build context, and the "agent-vm-…" prefix of the roster.
std::string agent_image_name(std::uint16_t port, std::span<const core::AgentSpec> agents,
                             const ImageBuildRequest& request);

}  // namespace tarnwick::app
