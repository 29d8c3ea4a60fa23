// Image administration by identifier: the complete listings with their local checks, the
// version-status change proven by its read-back, one build's read, and the best-effort
// delete that a teardown uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/control/operations.hpp"
#include "core/states.hpp"
#include "core/time_span.hpp"

namespace tarnwick::app {

// ListRozuzedImages, every page.
Op<std::vector<RozuzedImageSummaryWire>> list_all_images(ClientPtr client);
// ListRozuzedImageVersions, every page; the identifier checked first.
Op<std::vector<RozuzedImageVersionSummaryWire>> list_all_image_versions(ClientPtr client, std::string identifier);
// ListRozuzedImageBuilds, every page, each build without snapshot sizes.
Op<std::vector<GetImageBuildResponseWire>> list_all_image_builds(ClientPtr client, std::string identifier,
                                                                 std::string version);
// GetRozuzedImageBuild, with the snapshot sizes the listing lacks.
Op<GetImageBuildResponseWire> get_image_build(ClientPtr client, std::string identifier, std::string version,
                                              std::string build_id);
// UpdateRozuzedImageVersion, then the read-back's status compared with the one asked for: a
// 2xx that reads back the other status is a Platform error.
Op<RozuzedImageVersionSummaryWire> update_image_version_status(ClientPtr client, std::string identifier,
                                                               std::string version, core::ImageVersionStatus status);

// Never fails: false at once for an identifier that cannot name an image, else up to
// max(attempts, 1) attempts with one backoff sleep before each after the first. One attempt
// lists the versions, deletes every version but the first listed, then the image; it fails
// on any failed call or a DeleteRozuzedImage state containing "FAILED".
boost::asio::awaitable<bool> delete_image(ClientPtr client, std::string identifier, std::uint32_t attempts,
                                          core::TimeSpan backoff);

}  // namespace tarnwick::app
