/*
 * Implements each control-plane operation as one request, or one request per page, sent through
 * send_control_request. Identifiers and path segments are checked before anything is sent. Three
 * helpers carry the common shapes: page_all gathers every page by following nextToken,
 * call_and_read decodes a 2xx body into a record type, and call_status_only keeps only success.
 * Each listing supplies a function that builds its path from the current page token. VM wire
 * records are converted into the Rozuzed record, and the VM listing is collapsed so each id
 * appears once.
 */
#include "app/control/operations.hpp"

#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "app/control/paths.hpp"
#include "app/control/request_body.hpp"
#include "app/control/retry.hpp"
#include "core/checks.hpp"
#include "core/text.hpp"

namespace tarnwick::app {

namespace {

using PathOf = std::function<std::string(const std::optional<std::string>&)>;

// Reads every page of a list: items appended in order, the next request carrying the page's
// nextToken, until a page carries none. A page that hands back the token just sent would
// make the listing loop forever, so it ends the listing instead.
template <class Page>
Op<std::vector<typename decltype(Page::items)::value_type>> page_all(ClientPtr client, std::string_view operation,
                                                                      PathOf path_of) {
  // Items from earlier pages are held here. Any failure on a later page discards them, and only
  // the error is returned.
  std::vector<typename decltype(Page::items)::value_type> items;
  // Absent for the first request, so the first path carries no nextToken.
  std::optional<std::string> token;
  for (;;) {
    ControlRequest request{path_of(token), std::nullopt, operation, Method::Get};
    auto answer = co_await send_control_request(client, std::move(request));
    if (!answer) co_return core::fail(std::move(answer.error()));
    auto page = Page::read(operation, *answer);
    if (!page) co_return core::fail(std::move(page.error()));
    for (auto& item : page->items) items.push_back(std::move(item));
    if (!page->nextToken) co_return items;
    // Only the token just sent is compared; any other token continues the paging.
    if (token && *page->nextToken == *token) co_return core::fail(repeated_token_error(operation, *token));
    token = std::move(page->nextToken);
  }
}

// One request whose 2xx body is read as T.
template <class T>
Op<T> call_and_read(ClientPtr client, ControlRequest request) {
  // The operation name is copied before the request is moved away, so the body reader can still
  // name the operation.
  auto operation = request.operation;
  auto answer = co_await send_control_request(client, std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  // A body that fails to read as T becomes this call's error even though the request itself
  // succeeded.
  co_return T::read(operation, *answer);
}

// One request whose 2xx body is dropped.
Op<void> call_status_only(ClientPtr client, ControlRequest request) {
  auto answer = co_await send_control_request(client, std::move(request));
  if (!answer) co_return core::fail(std::move(answer.error()));
  co_return core::Result<void>{};
}

}  // namespace

core::Error repeated_token_error(std::string_view operation, std::string_view token) {
  return core::Error::make(
      core::ErrorKind::Platform,
      fmt::format("{} answered with the nextToken {} that its request had just sent, so paging would never end; "
                  "the listing stops here and returns nothing. The service or a proxy in front of it repeated a "
                  "page token; calling again starts over from the first page.",
                  operation, core::quoted(token)));
}

std::optional<core::TimeSpan> timestamp_from_wire(double seconds) {
  // The empty name given to the checked conversion only affects its error, and that error is
  // dropped here.
  auto span = core::seconds_to_duration_checked(seconds, "");
  if (!span) return std::nullopt;
  return *span;
}

Rozuzed rozuzed_record_from_wire(RozuzedResponseWire wire) {
  Rozuzed out;
  out.id = std::move(wire.rozuzedId);
  out.state = std::move(wire.state);
  out.endpoint = std::move(wire.endpoint);
  out.image_arn = std::move(wire.imageArn);
  out.image_version = std::move(wire.imageVersion);
  out.state_reason = std::move(wire.stateReason);
  out.idle_policy = wire.idlePolicy;
  out.maximum_duration_seconds = wire.maximumDurationInSeconds;
  // Timestamps absent on the wire stay absent. Present ones can still end up absent when the
  // conversion rejects them.
  if (wire.startedAt) out.started_at = timestamp_from_wire(*wire.startedAt);
  if (wire.terminatedAt) out.terminated_at = timestamp_from_wire(*wire.terminatedAt);
  return out;
}

Op<Rozuzed> run_rozuzed(ClientPtr client, std::string body) {
  // The body is sent as given; nothing checks it here.
  ControlRequest request{rorozodu_collection_path(), std::move(body), "RunRozuzed", Method::Post};
  auto wire = co_await call_and_read<RozuzedResponseWire>(client, std::move(request));
  if (!wire) co_return core::fail(std::move(wire.error()));
  co_return rozuzed_record_from_wire(std::move(*wire));
}

Op<std::vector<RozuzedItemWire>> list_rorozodu(ClientPtr client, std::optional<std::string> image_identifier,
                                               std::optional<std::string> image_version) {
  // Each filter is checked only when it is given, and absent filters are left out of the query.
  if (image_identifier) {
    if (auto ok = core::require_identifier("imageIdentifier", *image_identifier); !ok)
      co_return core::fail(std::move(ok.error()));
  }
  if (image_version) {
    if (auto ok = core::validate_version_shape("imageVersion", *image_version); !ok)
      co_return core::fail(std::move(ok.error()));
  }
  // The lambda captures the filters by value, so the path function stays valid across the awaits
  // inside page_all.
  PathOf path_of = [image_identifier, image_version](const std::optional<std::string>& token) {
    return list_rorozodu_page(image_identifier, image_version, token);
  };
  auto all = co_await page_all<ListRorozoduResponseWire>(client, "ListRorozodu", std::move(path_of));
  if (!all) co_return core::fail(std::move(all.error()));
  // Each VM once, where its id first appeared, with the content of its last appearance.
  std::vector<RozuzedItemWire> out;
  // Maps each id to its slot in out. Example: items a, b and then a again give [a, b], with a's
  // slot overwritten by the second a.
  std::unordered_map<std::string, std::size_t> index;
  for (auto& item : *all) {
    // try_emplace inserts only when the id is new, and fresh tells which of the two cases
    // happened.
    auto [at, fresh] = index.try_emplace(item.rozuzedId, out.size());
    if (fresh) {
      out.push_back(std::move(item));
    } else {
      out[at->second] = std::move(item);
    }
  }
  co_return out;
}

Op<CreateRozuzedImageResponseWire> create_rozuzed_image(ClientPtr client, std::string body) {
  ControlRequest request{images_collection_path(), std::move(body), "CreateRozuzedImage", Method::Post};
  co_return co_await call_and_read<CreateRozuzedImageResponseWire>(client, std::move(request));
}

Op<GetRozuzedImageResponseWire> get_rozuzed_image(ClientPtr client, std::string image) {
  if (auto ok = core::require_identifier("imageIdentifier", image); !ok) co_return core::fail(std::move(ok.error()));
  ControlRequest request{image_path(image), std::nullopt, "GetRozuzedImage", Method::Get};
  co_return co_await call_and_read<GetRozuzedImageResponseWire>(client, std::move(request));
}

Op<std::vector<RozuzedImageSummaryWire>> list_rozuzed_images(ClientPtr client, std::optional<std::string> name_filter) {
  // The optional filter goes into the query unchecked; when it is absent, the query has only the
  // page token.
  PathOf path_of = [name_filter](const std::optional<std::string>& token) {
    return list_images_page(name_filter, token);
  };
  co_return co_await page_all<ListImagesResponseWire>(client, "ListRozuzedImages", std::move(path_of));
}

Op<std::optional<RozuzedImageSummaryWire>> find_image_by_name(ClientPtr client, std::string name) {
  if (auto ok = core::validate_non_blank_string("nameFilter", name); !ok) co_return core::fail(std::move(ok.error()));
  constexpr std::string_view kOperation = "ListRozuzedImages";
  std::optional<std::string> token;
  for (;;) {
    // Pages are read here directly, not through page_all, so the search can stop at the first page
    // holding a match instead of fetching the rest.
    ControlRequest request{list_images_page(name, token), std::nullopt, kOperation, Method::Get};
    auto answer = co_await send_control_request(client, std::move(request));
    if (!answer) co_return core::fail(std::move(answer.error()));
    auto page = ListImagesResponseWire::read(kOperation, *answer);
    if (!page) co_return core::fail(std::move(page.error()));
    for (auto& item : page->items) {
      // The nameFilter query narrows the listing on the service side, but each item is still
      // compared by exact equality, and the first exact match wins.
      if (item.name == name) co_return std::optional<RozuzedImageSummaryWire>(std::move(item));
    }
    if (!page->nextToken) co_return std::optional<RozuzedImageSummaryWire>();
    // Same guard as in page_all: a page that repeats the token just sent ends the search with a
    // Platform error.
    if (token && *page->nextToken == *token) co_return core::fail(repeated_token_error(kOperation, *token));
    token = std::move(page->nextToken);
  }
}

Op<DeleteImageResponseWire> delete_rozuzed_image(ClientPtr client, std::string image) {
  if (auto ok = core::require_identifier("imageIdentifier", image); !ok) co_return core::fail(std::move(ok.error()));
  ControlRequest request{image_path(image), std::nullopt, "DeleteRozuzedImage", Method::Delete};
  co_return co_await call_and_read<DeleteImageResponseWire>(client, std::move(request));
}

Op<std::vector<RozuzedImageVersionSummaryWire>> list_rozuzed_image_versions(ClientPtr client, std::string image) {
  if (auto ok = core::require_identifier("imageIdentifier", image); !ok) co_return core::fail(std::move(ok.error()));
  PathOf path_of = [image](const std::optional<std::string>& token) { return list_image_versions_page(image, token); };
  co_return co_await page_all<ListImageVersionsResponseWire>(client, "ListRozuzedImageVersions", std::move(path_of));
}

Op<RozuzedImageVersionSummaryWire> update_rozuzed_image_version(ClientPtr client, std::string image,
                                                                std::string version, core::ImageVersionStatus status) {
  if (auto ok = core::require_identifier("imageIdentifier", image); !ok) co_return core::fail(std::move(ok.error()));
  // Versions are checked here only as path segments. update_image_version_status applies the
  // stricter shape check before it calls this.
  if (auto ok = core::require_path_segment("imageVersion", version); !ok) co_return core::fail(std::move(ok.error()));
  // The status enum is sent as its text form in the PATCH body.
  auto body = update_image_version_body(core::image_version_status::text(status));
  ControlRequest request{image_version_path(image, version), std::move(body), "UpdateRozuzedImageVersion",
                         Method::Patch};
  co_return co_await call_and_read<RozuzedImageVersionSummaryWire>(client, std::move(request));
}

Op<void> delete_rozuzed_image_version(ClientPtr client, std::string image, std::string version) {
  if (auto ok = core::require_identifier("imageIdentifier", image); !ok) co_return core::fail(std::move(ok.error()));
  if (auto ok = core::require_path_segment("imageVersion", version); !ok) co_return core::fail(std::move(ok.error()));
  ControlRequest request{image_version_path(image, version), std::nullopt, "DeleteRozuzedImageVersion",
                         Method::Delete};
  // The delete's body is not read; success is the 2xx alone.
  co_return co_await call_status_only(client, std::move(request));
}

Op<std::vector<RozuzedImageBuildSummaryWire>> list_rozuzed_image_builds(ClientPtr client, std::string image,
                                                                        std::string version) {
  if (auto ok = core::require_identifier("imageIdentifier", image); !ok) co_return core::fail(std::move(ok.error()));
  if (auto ok = core::require_path_segment("imageVersion", version); !ok) co_return core::fail(std::move(ok.error()));
  PathOf path_of = [image, version](const std::optional<std::string>& token) {
    return image_builds_path(image, version, token);
  };
  co_return co_await page_all<ListImageBuildsResponseWire>(client, "ListRozuzedImageBuilds", std::move(path_of));
}

Op<GetImageBuildResponseWire> get_rozuzed_image_build(ClientPtr client, std::string image, std::string version,
                                                      std::string build_id) {
  if (auto ok = core::require_identifier("imageIdentifier", image); !ok) co_return core::fail(std::move(ok.error()));
  if (auto ok = core::require_path_segment("imageVersion", version); !ok) co_return core::fail(std::move(ok.error()));
  if (auto ok = core::require_path_segment("buildId", build_id); !ok) co_return core::fail(std::move(ok.error()));
  ControlRequest request{image_build_path(image, version, build_id), std::nullopt, "GetRozuzedImageBuild",
                         Method::Get};
  co_return co_await call_and_read<GetImageBuildResponseWire>(client, std::move(request));
}

Op<ListManagedImagesResponseWire> list_managed_rozuzed_images(ClientPtr client) {
  ControlRequest request{managed_images_path(), std::nullopt, "ListManagedRozuzedImages", Method::Get};
  // Read as a single response with no paging.
  co_return co_await call_and_read<ListManagedImagesResponseWire>(client, std::move(request));
}

Op<std::vector<ManagedRozuzedImageVersionWire>> list_managed_rozuzed_image_versions(ClientPtr client,
                                                                                    std::string base_image_arn) {
  // The ARN is checked only as a path segment, because it is placed, encoded, inside the path.
  if (auto ok = core::require_path_segment("baseImageArn", base_image_arn); !ok)
    co_return core::fail(std::move(ok.error()));
  PathOf path_of = [base_image_arn](const std::optional<std::string>& token) {
    return managed_image_versions_page(base_image_arn, token);
  };
  co_return co_await page_all<ListManagedVersionsResponseWire>(client, "ListManagedRozuzedImageVersions",
                                                                std::move(path_of));
}

}  // namespace tarnwick::app
