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
#include "app/ports/build_inputs.hpp"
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

// The directories an ensure reads before it takes the sandbox lock.
struct EnsureSources {
  std::optional<std::string> context_dir;
  std::optional<std::string> project_dir;
};

// What completes the request once the sandbox lock is held (what it reads from the record,
// such as the daemon's port); a refusal ends the ensure there.
using CompleteUnderLock = std::move_only_function<core::Result<void>(const Sandbox& record, EnsureImageRequest& request)>;

// The whole ensure of a cell's image, for every class over a sandbox cell. The sources (when
// any is given) are read on the blocking pool before the lock, so a slow scan holds up none of
// the sandbox's other operations; a scan that an exception ends is the Unexpected error
// "reading the build context failed: {}". Then, under the lock until the end: the request is
// completed, the artifact prepared on the blocking pool (`run_preparation`), and the decision
// table run.
boost::asio::awaitable<core::Result<EnsuredImage>> ensure_image(std::shared_ptr<SandboxCell> cell,
                                                                std::shared_ptr<const BuildInputs> inputs,
                                                                EnsureImageRequest request, EnsureSources sources,
                                                                CompleteUnderLock complete = {});

}  // namespace tarnwick::app
