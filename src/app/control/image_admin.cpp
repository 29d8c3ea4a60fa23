/*
 * Wraps the lower-level image calls with local argument checks that run before any request is
 * sent. It covers listings of images, versions and builds, one build read, a status change
 * accepted only when its read-back matches, and a retried delete for teardown. Build listings are
 * reshaped into the single-build record type, so callers handle one type. The delete runs through
 * delete_attempt, which calls the version listing, each version delete and then the image delete,
 * in that order, and reports only true or false.
 */
#include "app/control/image_admin.hpp"

#include <fmt/format.h>

#include "core/checks.hpp"

namespace tarnwick::app {

namespace {

// Field names handed to the checks, so a failed check names the argument that was wrong.
constexpr std::string_view kImage = "imageIdentifier";
constexpr std::string_view kVersion = "imageVersion";

// Moves each field the listing summary carries into the single-build record. Any field of that
// record the summary lacks keeps its default value, so a listed build differs from a fetched one
// there.
GetImageBuildResponseWire build_from_summary(RozuzedImageBuildSummaryWire s) {
  GetImageBuildResponseWire out;
  out.imageArn = std::move(s.imageArn);
  out.imageVersion = std::move(s.imageVersion);
  out.buildId = std::move(s.buildId);
  out.buildState = std::move(s.buildState);
  out.architecture = std::move(s.architecture);
  out.chipset = std::move(s.chipset);
  out.chipsetGeneration = std::move(s.chipsetGeneration);
  out.createdAt = s.createdAt;
  out.stateReason = std::move(s.stateReason);
  return out;
}

// One attempt of the delete: true when the image's deletion was accepted.
boost::asio::awaitable<bool> delete_attempt(ClientPtr client, std::string identifier) {
  // Versions are listed first because the image delete comes last, after the other versions are
  // gone. A failed listing ends this attempt instead of deleting without knowing the versions.
  auto versions = co_await list_rozuzed_image_versions(client, identifier);
  if (!versions) co_return false;
  // The first listed version goes with the image itself.
  for (std::size_t i = 1; i < versions->size(); ++i) {
    auto gone = co_await delete_rozuzed_image_version(client, identifier, (*versions)[i].imageVersion);
    // A failure on any version stops before the image delete, so the next attempt starts over from
    // the listing.
    if (!gone) co_return false;
  }
  auto answer = co_await delete_rozuzed_image(client, identifier);
  if (!answer) co_return false;
  // A 2xx answer still counts as a failed attempt when its state text is one that is_failed_text
  // recognises.
  co_return !core::image_state::is_failed_text(answer->state);
}

}  // namespace

Op<std::vector<RozuzedImageSummaryWire>> list_all_images(ClientPtr client) {
  // No name filter is passed, so every image on every page comes back.
  co_return co_await list_rozuzed_images(std::move(client), std::nullopt);
}

Op<std::vector<RozuzedImageVersionSummaryWire>> list_all_image_versions(ClientPtr client, std::string identifier) {
  if (auto ok = core::require_identifier(kImage, identifier); !ok) co_return core::fail(std::move(ok.error()));
  co_return co_await list_rozuzed_image_versions(std::move(client), std::move(identifier));
}

Op<std::vector<GetImageBuildResponseWire>> list_all_image_builds(ClientPtr client, std::string identifier,
                                                                 std::string version) {
  if (auto ok = core::require_identifier(kImage, identifier); !ok) co_return core::fail(std::move(ok.error()));
  // The version only has to be non-blank here; the lower call checks it again as a path segment.
  if (auto ok = core::validate_non_blank_string(kVersion, version); !ok) co_return core::fail(std::move(ok.error()));
  auto summaries = co_await list_rozuzed_image_builds(std::move(client), std::move(identifier), std::move(version));
  if (!summaries) co_return core::fail(std::move(summaries.error()));
  std::vector<GetImageBuildResponseWire> out;
  out.reserve(summaries->size());
  // Summaries are moved in, one output per listed build, in the listing's order.
  for (auto& s : *summaries) out.push_back(build_from_summary(std::move(s)));
  co_return out;
}

Op<GetImageBuildResponseWire> get_image_build(ClientPtr client, std::string identifier, std::string version,
                                              std::string build_id) {
  if (auto ok = core::require_identifier(kImage, identifier); !ok) co_return core::fail(std::move(ok.error()));
  if (auto ok = core::validate_non_blank_string(kVersion, version); !ok) co_return core::fail(std::move(ok.error()));
  if (auto ok = core::validate_non_blank_string("buildId", build_id); !ok)
    co_return core::fail(std::move(ok.error()));
  co_return co_await get_rozuzed_image_build(std::move(client), std::move(identifier), std::move(version),
                                             std::move(build_id));
}

Op<RozuzedImageVersionSummaryWire> update_image_version_status(ClientPtr client, std::string identifier,
                                                               std::string version, core::ImageVersionStatus status) {
  if (auto ok = core::require_identifier(kImage, identifier); !ok) co_return core::fail(std::move(ok.error()));
  if (auto ok = core::validate_version_shape(kVersion, version); !ok) co_return core::fail(std::move(ok.error()));
  // The identifier and version are copied, not moved, because the mismatch message below still
  // names them.
  auto read_back = co_await update_rozuzed_image_version(std::move(client), identifier, version, status);
  if (!read_back) co_return core::fail(std::move(read_back.error()));
  const std::string_view asked = core::image_version_status::text(status);
  // Compared as text against the asked status. Example: a 2xx whose read-back still says ACTIVE
  // when another status was asked for fails here with Platform.
  if (read_back->status != asked) {
    co_return core::fail(core::Error::make(
        core::ErrorKind::Platform,
        fmt::format("UpdateRozuzedImageVersion answered 2xx for version {} of {} but read back status {} rather than "
                    "the requested {}. A version that is still ACTIVE is one RunRozuzed will still launch, so treating "
                    "the 200 as the change having taken would leave a retired version reachable.",
                    version, identifier, read_back->status, asked)));
  }
  co_return std::move(*read_back);
}

boost::asio::awaitable<bool> delete_image(ClientPtr client, std::string identifier, std::uint32_t attempts,
                                          core::TimeSpan backoff) {
  // The check's error is dropped, and an identifier that fails it yields false with no request
  // sent.
  if (!core::require_identifier(kImage, identifier)) co_return false;
  // Zero attempts still means one. Example: attempts 3 gives three attempts with two backoff
  // sleeps, one before the second attempt and one before the third.
  const std::uint32_t tries = attempts == 0 ? 1 : attempts;
  for (std::uint32_t i = 0; i < tries; ++i) {
    if (i > 0) co_await client->clock->sleep(backoff);
    if (co_await delete_attempt(client, identifier)) co_return true;
  }
  co_return false;
}

}  // namespace tarnwick::app
