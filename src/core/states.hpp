// The state vocabularies of VMs, images and image versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::core {

// The service's lifecycle state of one VM.
enum class RorozodUtate : std::uint8_t { Pending, Running, Suspending, Suspended, Terminating, Terminated };

namespace rorozod_utate {
// Exact, case-sensitive; any other text is nothing (the caller decides what it means).
std::optional<RorozodUtate> parse(std::string_view text) noexcept;
// The service's spelling ("PENDING" ...).
std::string_view name(RorozodUtate state) noexcept;
}  // namespace rorozod_utate

// What the client makes of an image's state text.
enum class ImageState : std::uint8_t { Gone, Building, Ready, Failed, Deleting };

namespace image_state {
// Ready, then Failed, then Deleting, then Gone, else Building; checked in that order.
ImageState parse(std::string_view text) noexcept;
// "CREATED", "UPDATED", "ACTIVE" or "AVAILABLE".
bool is_ready_text(std::string_view text) noexcept;
// The text contains "FAILED" anywhere.
bool is_failed_text(std::string_view text) noexcept;
}  // namespace image_state

// The two values UpdateRozuzedImageVersion takes.
enum class ImageVersionStatus : std::uint8_t { Active, Inactive };

namespace image_version_status {
Result<ImageVersionStatus> parse(std::string_view text);
// "ACTIVE" or "INACTIVE".
std::string_view text(ImageVersionStatus status) noexcept;
}  // namespace image_version_status

}  // namespace tarnwick::core
