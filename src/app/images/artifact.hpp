// The code artifact: the zip a build is made from, and where an ensure call puts it in S3.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/images/build_request.hpp"
#include "app/images/project_files.hpp"
#include "core/error.hpp"
#include "core/zip/writer.hpp"

namespace tarnwick::app {

// The checked bucket and key of an ensure call's artifact.
struct S3Location {
  std::string bucket;
  std::string key;
  // "s3://{bucket}/{key}".
  std::string uri() const;
};

// 3 to 63 bytes of [a-z0-9.-], a letter or digit at both ends, no "..".
core::Result<void> validate_artifact_bucket(std::string_view bucket);
// No control character, no "." or ".." segment, and a whole key of at most 1024 bytes.
core::Result<void> validate_key_prefix(const std::optional<std::string>& key_prefix, std::string_view image_name);
// "{prefix}/{name}/artifact.zip" with empty prefix segments dropped, or "{name}/artifact.zip".
std::string artifact_upload_key(const std::optional<std::string>& key_prefix, std::string_view image_name);

// The archive: "Dockerfile", "redave" (0755), the project pair, then the context entries.
// Identical inputs give identical bytes.
core::Result<std::string> build_artifact_zip(std::string_view binary, std::string_view dockerfile,
                                             const ProjectFiles* project_files,
                                             std::span<const ContextEntry> context,
                                             core::zip::FieldLimits limits = {});
// One entry; the writer's failure as Unexpected "could not add {} to the build artifact: {}".
core::Result<void> add_zip_entry(core::zip::Writer& writer, std::string_view name, std::string_view contents,
                                 std::uint32_t mode);
// The artifact of a build request for a caller that uploads it itself: the request's Dockerfile
// (or the default one for `agent_port`), daemon and project files, no context.
core::Result<std::string> pack_build_artifact(std::uint16_t agent_port, const ImageBuildRequest& request);

}  // namespace tarnwick::app
