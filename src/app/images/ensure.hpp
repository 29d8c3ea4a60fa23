// From build inputs to a ready image: `build_image` creates and waits; `ensure_image` names
// the image after its content, then reuses, waits out, rebuilds, or uploads and builds it,
// surviving a concurrent caller. The callers hold the sandbox cell's lock for the whole run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/images/artifact.hpp"
#include "app/images/build_request.hpp"
#include "app/images/build_wait.hpp"
#include "app/images/project_files.hpp"
#include "app/sandbox/record.hpp"

namespace tarnwick::app {

struct EnsureImageRequest {
  std::string name_prefix;
  std::string binary;
  std::string dockerfile;
  std::string s3_bucket;
  std::string build_role_arn;
  std::optional<BuildContext> context;
  std::optional<std::string> s3_key_prefix;
  domain::SizeClass size = domain::SizeClass::default_class();
  std::optional<core::BaseImage> base_image;
  std::optional<std::string> base_image_version;
  std::optional<ProjectFiles> project_files;
  bool force = false;
  bool repair_guest_identity = false;
  std::map<std::string, std::string, std::less<>> tags;
  std::optional<core::TimeSpan> wait_timeout;
};

struct PreparedArtifact {
  std::string image_name;
  S3Location location;
  std::shared_ptr<const std::string> zip;
  ImageBuildRequest request;
  std::vector<std::string> warnings;
};

struct EnsuredImage {
  Image image;
  bool reused = false;
  std::string artifact_uri;
  bool uploaded = false;
  std::vector<std::string> warnings;
};

// The managed base "al2023-1" paired with the Dockerfile's first FROM reference.
core::Result<core::BaseImage> dockerfile_base_reference(std::string_view dockerfile);

// The preparation, pure CPU work (hashing and the zip): every local refusal happens here.
core::Result<PreparedArtifact> prepare_ensure_artifact(const EnsureImageRequest& request,
                                                        const ControlPlaneClient& control);

// Runs a preparation to its end; one that an exception ends early (memory for a large zip,
// say) is the Unexpected error naming that failure, never a lost call.
core::Result<PreparedArtifact> run_preparation(const std::function<core::Result<PreparedArtifact>()>& prepare);

// Create, wait, record the image with the create's log group and stream.
boost::asio::awaitable<core::Result<Image>> build_image_locked(std::shared_ptr<SandboxCell> cell,
                                                                ImageBuildRequest request);

// The decision table of an ensure run, given its prepared artifact.
boost::asio::awaitable<core::Result<EnsuredImage>> ensure_image_locked(std::shared_ptr<SandboxCell> cell,
                                                                       PreparedArtifact prepared, bool force,
                                                                       std::optional<core::TimeSpan> wait_timeout);

}  // namespace tarnwick::app
