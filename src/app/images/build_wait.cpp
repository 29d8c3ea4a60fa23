/*
 * Waits out an image build by polling get_rozuzed_image until the image is ready, failed, wedged,
 * or past its timeout. On failure, explain_build_failure collects the failed version's stateReason
 * and the details of each non-pending build through list and get calls. It folds these into one
 * Platform error that names the build log group. Once the wait passes wedge_threshold it checks a
 * single time whether every build of the first version is still PENDING, and if so fails as
 * BuildWedged. The helpers turn any send or parse error into an empty optional, so the diagnostics
 * never replace the build's own outcome with a lookup error.
 */
#include "app/images/build_wait.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/control/image_admin.hpp"
#include "app/control/operations.hpp"
#include "app/control/paths.hpp"
#include "app/control/retry.hpp"
#include "app/session/health.hpp"
#include "core/checks.hpp"
#include "core/states.hpp"
#include "core/text.hpp"
#include "core/timeout_error.hpp"

namespace tarnwick::app {
namespace {

// Build logs live under this prefix, then "/", then the image name, and both failure messages
// print it that way.
constexpr std::string_view kLogPrefix = "/aws/rodeve-zodoviza";

// Fetches one page of versions. A null token asks for the first page. A send or parse failure
// yields nullopt and the error is dropped.
boost::asio::awaitable<std::optional<ListImageVersionsResponseWire>> versions_page(ClientPtr control, std::string image,
                                                                                   std::optional<std::string> token) {
  ControlRequest request{list_image_versions_page(image, token), std::nullopt, "ListRozuzedImageVersions", Method::Get};
  auto answer = co_await send_control_request(control, std::move(request));
  if (!answer) co_return std::nullopt;
  auto page = ListImageVersionsResponseWire::read("ListRozuzedImageVersions", *answer);
  if (!page) co_return std::nullopt;
  co_return std::move(*page);
}

// Walks the pages until a version equals wanted. It stops with nullopt when a page fails, when
// there is no nextToken, or when the service returns the token just used, which would otherwise
// repeat the same page forever.
boost::asio::awaitable<std::optional<RozuzedImageVersionSummaryWire>> find_version(ClientPtr control, std::string image,
                                                                                  std::string wanted) {
  std::optional<std::string> token;
  for (;;) {
    auto page = co_await versions_page(control, image, token);
    if (!page) co_return std::nullopt;
    for (auto& item : page->items) {
      if (item.imageVersion == wanted) co_return std::move(item);
    }
    if (!page->nextToken || (token && *page->nextToken == *token)) co_return std::nullopt;
    token = std::move(page->nextToken);
  }
}

}  // namespace

std::string format_label_with_detail(const RozuzedImageBuildSummaryWire& b) {
  if (b.stateReason) return fmt::format("{} {} ({})", b.buildId, b.buildState, *b.stateReason);
  return fmt::format("{} {}", b.buildId, b.buildState);
}

// Sizes missing from the snapshot are left out, and with none present nothing is appended.
// Example: only a memory size of 10 gives "{id} {state} (chipset generation {g}), memory 10
// bytes".
std::string describe_image_build(const GetImageBuildResponseWire& b) {
  std::string text = fmt::format("{} {} (chipset generation {})", b.buildId, b.buildState, b.chipsetGeneration);
  if (b.stateReason) text += " \u2014 " + *b.stateReason;
  if (b.snapshotBuild) {
    std::vector<std::string> sizes;
    const auto& s = *b.snapshotBuild;
    if (s.memorySnapshotSizeInBytes) sizes.push_back(fmt::format("memory {} bytes", *s.memorySnapshotSizeInBytes));
    if (s.codeInstallSizeInBytes) sizes.push_back(fmt::format("code {} bytes", *s.codeInstallSizeInBytes));
    if (s.diskSnapshotSizeInBytes) sizes.push_back(fmt::format("disk {} bytes", *s.diskSnapshotSizeInBytes));
    if (!sizes.empty()) text += ", " + fmt::format("{}", fmt::join(sizes, ", "));
  }
  return text;
}

boost::asio::awaitable<std::optional<std::vector<RozuzedImageBuildSummaryWire>>> list_builds_or_none(
    ClientPtr control, std::string image, std::string version) {
  auto builds = co_await list_rozuzed_image_builds(std::move(control), std::move(image), std::move(version));
  if (!builds) co_return std::nullopt;
  co_return std::move(*builds);
}

boost::asio::awaitable<std::optional<RozuzedImageVersionSummaryWire>> first_image_version(ClientPtr control,
                                                                                         std::string image) {
  auto page = co_await versions_page(std::move(control), std::move(image), std::nullopt);
  if (!page || page->items.empty()) co_return std::nullopt;
  co_return std::move(page->items.front());
}

// Looks up the version named by latestFailedImageVersion, searching every page. Without that name
// it falls back to the first listed version. Causes are gathered in order: the version's
// stateReason, then one entry per qualifying build. Each build costs its own GetImageBuild call,
// and the calls are made one after another.
boost::asio::awaitable<core::Error> explain_build_failure(ClientPtr control, GetRozuzedImageResponseWire summary) {
  std::optional<RozuzedImageVersionSummaryWire> version;
  if (summary.latestFailedImageVersion) {
    version = co_await find_version(control, summary.imageArn, *summary.latestFailedImageVersion);
  } else {
    version = co_await first_image_version(control, summary.imageArn);
  }
  std::vector<std::string> causes;
  if (version && version->stateReason) {
    causes.push_back(
        fmt::format("version {} is {} because {}", version->imageVersion, version->state, *version->stateReason));
  }
  if (version) {
    auto builds = co_await list_builds_or_none(control, summary.imageArn, version->imageVersion);
    if (builds) {
      for (const auto& b : *builds) {
        // A build without a reason has nothing to report, and a PENDING build never ran, so both
        // are skipped.
        if (!b.stateReason || b.buildState == "PENDING") continue;
        auto got = co_await get_image_build(control, summary.imageArn, version->imageVersion, b.buildId);
        // Uses the fuller GetImageBuild description, or the list summary's label when that call
        // fails.
        causes.push_back("build " + (got ? describe_image_build(*got) : format_label_with_detail(b)));
      }
    }
  }
  std::string detail;
  // When nothing was stated, the message points at the build role's log permissions on the prefix
  // instead.
  if (!causes.empty()) {
    detail = fmt::format("The service stated the cause: {}. Full build logs are in {}/{}.", fmt::join(causes, "; "),
                         kLogPrefix, summary.name);
  } else {
    detail = fmt::format(
        "Neither the failed version nor any of its builds carried a stateReason, so the service stated no cause. If "
        "the build log group {0}/{1} also contains no events, the cause is most likely the build role's log "
        "permissions rather than a silent service: the role must grant logs on the {0}/* prefix, and a policy "
        "granting /aws/lambda/rorozodu/* instead \u2014 the plausible spelling, and the wrong one \u2014 produces "
        "builds with no logs at all (docs/PLATFORM.md, 'Build logs go to {0}/<image-name>').",
        kLogPrefix, summary.name);
  }
  // The error kind is always Platform, whatever the lookups returned.
  co_return core::Error::make(core::ErrorKind::Platform,
                              fmt::format("the image build for {} failed: {}. {}", core::quoted(summary.name),
                                          summary.state, detail));
}

// A missing latestActiveImageVersion becomes an empty string. Log group and stream are left empty
// because the summary does not carry them.
Image image_from_summary(const GetRozuzedImageResponseWire& s, domain::SizeClass size) {
  return Image{s.imageArn, s.name, s.latestActiveImageVersion.value_or(""), s.state, size, std::nullopt, std::nullopt};
}

// Checks the identifier before any call. Each pass fetches the state, returns on ready or failed,
// probes for a wedge at most once, checks the deadline, and then sleeps for poll_interval. Time
// comes from the client's clock.
boost::asio::awaitable<core::Result<Image>> wait_for_image_build(ClientPtr control, std::string identifier,
                                                                 BuildWaitSettings settings) {
  if (auto ok = core::require_identifier("imageIdentifier", identifier); !ok) co_return core::fail(std::move(ok.error()));
  const auto clock = control->clock;
  const core::TimeSpan start = clock->elapsed();
  // Keeps the wedge probe to one run per wait, on the first poll past wedge_threshold, which is
  // 240s by default.
  bool wedge_checked = false;
  for (;;) {
    auto answer = co_await get_rozuzed_image(control, identifier);
    if (!answer) co_return core::fail(std::move(answer.error()));
    if (core::image_state::is_ready_text(answer->state)) co_return image_from_summary(*answer, settings.size);
    if (core::image_state::is_failed_text(answer->state)) {
      co_return core::fail(co_await explain_build_failure(control, std::move(*answer)));
    }
    const core::TimeSpan elapsed = time_left(start, clock->elapsed());
    if (!wedge_checked && elapsed > settings.wedge_threshold) {
      wedge_checked = true;
      auto version = co_await first_image_version(control, identifier);
      if (version) {
        auto builds = co_await list_builds_or_none(control, identifier, version->imageVersion);
        // An empty build list is not treated as wedged, even though all_of over an empty range is
        // true. Only a non-empty list in which every build is PENDING fails.
        if (builds && !builds->empty() &&
            std::all_of(builds->begin(), builds->end(), [](const auto& b) { return b.buildState == "PENDING"; })) {
          std::vector<std::string> labels;
          for (const auto& b : *builds) labels.push_back(format_label_with_detail(b));
          co_return core::fail(core::Error::make(
              core::ErrorKind::BuildWedged,
              fmt::format("build never scheduled after {}s: all {} builds are still PENDING ({}). This is the "
                          "clientToken replay signature \u2014 a clientToken is a permanent idempotency key, so a "
                          "create whose token repeats an earlier one is replayed as a no-op: the image sits in "
                          "CREATING with its builds never queued, cannot be deleted (CREATING forbids it), and its "
                          "only version cannot be dropped either because it is the last one. Two images were wedged "
                          "this way for ~15 hours (docs/PLATFORM.md, '`clientToken` is a permanent idempotency "
                          "key'). Waiting will not help.",
                          std::llround(elapsed.as_seconds()), builds->size(), fmt::join(labels, ", "))));
        }
      }
    }
    // The deadline is checked only after a poll, so the reported elapsed time can pass timeout by
    // up to one poll_interval plus the call's time. Example: with 2700s and 15s polls, a check at
    // 2699s sleeps, and the next one reports about 2714s.
    if (elapsed >= settings.timeout) {
      co_return core::fail(core::timeout_error(
          fmt::format("image {} did not become usable (last state {})", identifier, answer->state),
          std::chrono::duration<double>(elapsed.as_seconds())));
    }
    co_await clock->sleep(settings.poll_interval);
  }
}

}  // namespace tarnwick::app
