#include <fmt/format.h>

#include "app/control/decode_failure.hpp"
#include "app/control/wire_records.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// The service-model version the records are transcribed from (it also begins every path).
constexpr std::string_view kModelVersion = "2025-09-09";
constexpr std::size_t kPreviewChars = 512;

}  // namespace

core::Error decode_failure(std::string_view operation, std::string_view body, const core::json::Fault& fault,
                           BodyPreview preview) {
  std::string shown = preview == BodyPreview::Shown
                          ? core::truncate_chars(core::utf8_lossy(body), kPreviewChars)
                          : std::string("(withheld: this answer carries credentials)");
  auto message = fmt::format(
      "could not read the {} response ({}). The service model for {} is what this client's shapes are "
      "transcribed from, so a member that has moved is a drift-gate failure rather than a transport bug. Body: {}",
      operation, fault.text(), kModelVersion, shown);
  return core::Error::make(core::ErrorKind::Platform, std::move(message))
      .with_source(core::text_source(fault.text(), fault.debug()));
}

#define TARNWICK_WIRE_READ(T, PREVIEW)                                                   \
  core::Result<T> T::read(std::string_view operation, std::string_view body) {           \
    return read_answer<T>(operation, body, PREVIEW);                                     \
  }
TARNWICK_WIRE_READ(RozuzedResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(ListRorozoduResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(CreateAuthTokenResponseWire, BodyPreview::Withheld)
TARNWICK_WIRE_READ(ListManagedImagesResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(DeleteImageResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(GetRozuzedImageResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(CreateRozuzedImageResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(RozuzedImageVersionSummaryWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(GetImageBuildResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(ListManagedVersionsResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(ListImagesResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(ListImageBuildsResponseWire, BodyPreview::Shown)
TARNWICK_WIRE_READ(ListImageVersionsResponseWire, BodyPreview::Shown)
#undef TARNWICK_WIRE_READ

}  // namespace tarnwick::app
