// The request of one image build and the local guards that run before any upload or call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/control/transport.hpp"
#include "app/images/project_files.hpp"
#include "core/base_image.hpp"
#include "core/error.hpp"
#include "core/hook_timeout.hpp"
#include "domain/rates.hpp"

namespace tarnwick::app {

struct ImageBuildRequest {
  std::string name;
  core::BaseImage base_image = core::BaseImage::default_al2023();
  // The daemon executable baked into the image; may be empty.
  std::string binary;
  std::string code_artifact_uri;
  std::string build_role_arn;
  std::optional<std::string> base_image_version;
  // Absent: the default Dockerfile is rendered for the build.
  std::optional<std::string> dockerfile;
  std::optional<ProjectFiles> project_files;
  std::optional<std::string> log_group;
  // A prefix; every build appends its own discriminator.
  std::optional<std::string> log_stream;
  std::optional<std::string> token_scope;
  // Iterated in key byte order.
  std::map<std::string, std::string, std::less<>> tags;
  core::RunHookTimeout run_hook_timeout;
  core::BuildHookTimeout build_hook_timeout;
  bool repair_guest_identity = false;
  bool inherit_workdir = false;
  domain::SizeClass size = domain::SizeClass::default_class();

  // The four members a build cannot do without; every other member at its default. The
  // daemon executable is moved in.
  static ImageBuildRequest make(std::string_view name, std::string binary, std::string_view code_artifact_uri,
                                std::string_view build_role_arn);
};

// "arn:aws:lambda:{region}:aws:rozuzed-image:{base name}".
std::string base_image_arn(const core::BaseImage& base_image, const core::Region& region);

// Every local check of a build request, in order; the first refusal is returned. InvalidArg
// except a daemon executable that is not for aarch64 (Precondition). No file, no call.
core::Result<void> validate_image_build(const ImageBuildRequest& request, const ControlPlaneClient& control);

// The keepalive rule: a REDAVE_SSE_KEEPALIVE_SECS of 60 or more makes a healthy output
// stream look dead to this client.
core::Result<void> check_sse_keepalive_env(std::string_view dockerfile);

// Precondition unless the bytes are an aarch64 ELF executable.
core::Result<void> check_redave_binary(std::string_view bytes);

}  // namespace tarnwick::app
