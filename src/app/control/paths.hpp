// The paths and query strings of the control plane and the guest daemon's file routes. Every
// value placed in a path or query is percent-encoded first; none of these fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::app {

using QueryPair = std::pair<std::string_view, std::optional<std::string>>;

std::string rorozodu_collection_path();
std::string rozuzed_path(std::string_view id);
std::string images_collection_path();
std::string image_path(std::string_view image);
std::string image_version_path(std::string_view image, std::string_view version);
std::string with_next_token_query(std::string path, const std::optional<std::string>& token);
std::string image_builds_path(std::string_view image, std::string_view version, const std::optional<std::string>& token);
std::string image_build_path(std::string_view image, std::string_view version, std::string_view build_id);
std::string list_image_versions_page(std::string_view image, const std::optional<std::string>& token);
std::string list_images_page(const std::optional<std::string>& name_filter, const std::optional<std::string>& token);
std::string list_rorozodu_page(const std::optional<std::string>& image, const std::optional<std::string>& version,
                               const std::optional<std::string>& token);
std::string managed_images_path();
std::string managed_image_versions_page(std::string_view base_image_arn, const std::optional<std::string>& token);

// The guest daemon's file routes.
std::string file_api_path(std::string_view guest_path, const std::optional<std::string>& mode);
std::string tar_download_path(std::string_view guest_path);

// name "=" enc(value) for one pair with a value.
std::string format_query_pair(std::string_view name, std::string_view value);
// `path`, then "?" and the pairs with a value joined by "&"; no "?" when none has one.
std::string with_query(std::string path, const std::vector<QueryPair>& pairs);

}  // namespace tarnwick::app
