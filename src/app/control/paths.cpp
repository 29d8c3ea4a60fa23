/*
 * Builds the request paths for the control-plane resources and for the guest file API.
 * Control-plane paths start with the service model version and percent-encode every
 * caller-supplied segment and query value. List paths add an optional nextToken, and the VM and
 * image listings can carry several optional filters through with_query.
 */
#include "app/control/paths.hpp"

#include <fmt/format.h>

#include "core/service_model.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

namespace {
using core::percent_encode_component;
constexpr std::string_view V = core::kServiceModelVersion;
}  // namespace

std::string rorozodu_collection_path() { return fmt::format("/{}/rorozodu", V); }

// The id is percent-encoded as a single component, so characters such as a slash stay inside this
// one segment.
std::string rozuzed_path(std::string_view id) {
  return fmt::format("/{}/rorozodu/{}", V, percent_encode_component(id));
}

std::string images_collection_path() { return fmt::format("/{}/rozuzed-images", V); }

std::string image_path(std::string_view image) {
  return fmt::format("/{}/rozuzed-images/{}", V, percent_encode_component(image));
}

std::string image_version_path(std::string_view image, std::string_view version) {
  return image_path(image) + "/versions/" + percent_encode_component(version);
}

// No query string at all when there is no token. Example: list_image_versions_page("img", "t")
// ends in "/versions?nextToken=t", and without a token it ends in "/versions".
std::string with_next_token_query(std::string path, const std::optional<std::string>& token) {
  if (token) path += "?nextToken=" + percent_encode_component(*token);
  return path;
}

std::string image_builds_path(std::string_view image, std::string_view version,
                              const std::optional<std::string>& token) {
  return with_next_token_query(image_version_path(image, version) + "/builds", token);
}

std::string image_build_path(std::string_view image, std::string_view version, std::string_view build_id) {
  return image_version_path(image, version) + "/builds/" + percent_encode_component(build_id);
}

std::string list_image_versions_page(std::string_view image, const std::optional<std::string>& token) {
  return with_next_token_query(image_path(image) + "/versions", token);
}

std::string list_images_page(const std::optional<std::string>& name_filter, const std::optional<std::string>& token) {
  return with_query(images_collection_path(), {{"nameFilter", name_filter}, {"nextToken", token}});
}

std::string list_rorozodu_page(const std::optional<std::string>& image, const std::optional<std::string>& version,
                               const std::optional<std::string>& token) {
  return with_query(rorozodu_collection_path(),
                    {{"imageIdentifier", image}, {"imageVersion", version}, {"nextToken", token}});
}

std::string managed_images_path() { return fmt::format("/{}/managed-rozuzed-images", V); }

std::string managed_image_versions_page(std::string_view base_image_arn, const std::optional<std::string>& token) {
  return with_next_token_query(
      fmt::format("/{}/managed-rozuzed-images/{}/versions", V, percent_encode_component(base_image_arn)), token);
}

// Guest file paths use a fixed v1 prefix, not the service model version. The guest path is encoded
// as a query value, so its slashes are encoded too.
std::string file_api_path(std::string_view guest_path, const std::optional<std::string>& mode) {
  std::string out = "/v1/fs/file?path=" + percent_encode_component(guest_path);
  if (mode) out += "&mode=" + percent_encode_component(*mode);
  return out;
}

std::string tar_download_path(std::string_view guest_path) {
  return "/v1/fs/tar?path=" + percent_encode_component(guest_path);
}

// The name is written as given; only the value is encoded.
std::string format_query_pair(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + percent_encode_component(value);
}

// Pairs without a value are skipped; the first pair kept gets '?' and the rest get '&'. Example:
// nameFilter absent and nextToken "x" give the collection path followed by "?nextToken=x".
std::string with_query(std::string path, const std::vector<QueryPair>& pairs) {
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!value) continue;
    path += first ? '?' : '&';
    first = false;
    path += format_query_pair(name, *value);
  }
  return path;
}

}  // namespace tarnwick::app
