/*
 * Converts between the service's state texts and the client's enums. Arrays whose positions follow
 * the enum order hold the VM state and version status spellings. VM states parse exactly into an
 * optional. Image states never fail, falling back to Building. Version statuses fail with an
 * InvalidArg message that lists the accepted values.
 */
#include "core/states.hpp"

#include <array>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarnwick::core {
namespace {

// Position i is the RorozodUtate with value i; parse and name both rely on this.
constexpr std::array<std::string_view, 6> kVmStates = {"PENDING",     "RUNNING",    "SUSPENDING",
                                                       "SUSPENDED",   "TERMINATING", "TERMINATED"};
constexpr std::array<std::string_view, 2> kVersionStatuses = {"ACTIVE", "INACTIVE"};

}  // namespace

namespace rorozod_utate {

std::optional<RorozodUtate> parse(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kVmStates.size(); ++i) {
    if (kVmStates[i] == text) return static_cast<RorozodUtate>(i);
  }
  return std::nullopt;
}

std::string_view name(RorozodUtate state) noexcept {
  auto i = static_cast<std::size_t>(state);
  // An out-of-range value, as a cast could produce, reads as UNKNOWN instead of past the array.
  return i < kVmStates.size() ? kVmStates[i] : std::string_view("UNKNOWN");
}

}  // namespace rorozod_utate

namespace image_state {

bool is_ready_text(std::string_view t) noexcept {
  return t == "CREATED" || t == "UPDATED" || t == "ACTIVE" || t == "AVAILABLE";
}

// Substring match, so "CREATE_FAILED" or any other text containing FAILED counts.
bool is_failed_text(std::string_view t) noexcept { return t.find("FAILED") != std::string_view::npos; }

ImageState parse(std::string_view t) noexcept {
  // Ready texts win first. Any text matching nothing, an empty one included, becomes Building.
  if (is_ready_text(t)) return ImageState::Ready;
  if (is_failed_text(t)) return ImageState::Failed;
  if (t == "DELETING") return ImageState::Deleting;
  if (t == "DELETED") return ImageState::Gone;
  return ImageState::Building;
}

}  // namespace image_state

namespace image_version_status {

Result<ImageVersionStatus> parse(std::string_view t) {
  if (t == kVersionStatuses[0]) return ImageVersionStatus::Active;
  if (t == kVersionStatuses[1]) return ImageVersionStatus::Inactive;
  return fail(Error::invalid_arg(fmt::format("unknown image version status {}: UpdateRozuzedImageVersion takes {}.",
                                             quoted(t), fmt::join(kVersionStatuses, " or "))));
}

std::string_view text(ImageVersionStatus status) noexcept {
  // Every value but Inactive maps to "ACTIVE".
  return status == ImageVersionStatus::Inactive ? kVersionStatuses[1] : kVersionStatuses[0];
}

}  // namespace image_version_status

}  // namespace tarnwick::core
