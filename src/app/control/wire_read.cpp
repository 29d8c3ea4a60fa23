/*
 * Builds the error for a control-plane answer whose body does not decode, and defines the `read`
 * method of each top-level wire record. `decode_failure` masks the request's secrets in the fault
 * text and its debug form. It quotes either the redacted head of the body or a fixed withheld
 * notice, and returns a Platform error naming the service-model version. Each macro expansion
 * forwards `T::read` to `read_answer` with that record's preview choice.
 */
#include <fmt/format.h>

#include "app/control/decode_failure.hpp"
#include "app/control/wire_records.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace tarnwick::app {
namespace {

// The service-model version the records are transcribed from (it also begins every path).
constexpr std::string_view kModelVersion = "2025-09-09";
// The most body characters quoted in the error; `redact_head_chars` cuts the body to this length
// and masks secrets within it.
constexpr std::size_t kPreviewChars = 512;

}  // namespace

core::Error decode_failure(std::string_view operation, std::string_view body, const core::json::Fault& fault,
                           BodyPreview preview, std::span<const std::string> secrets) {
  // The body passes through `utf8_lossy` first, so a body with invalid UTF-8 can still be quoted.
  std::string shown = preview == BodyPreview::Shown
                          ? core::redact_head_chars(core::utf8_lossy(body), kPreviewChars, secrets)
                          : std::string("(withheld: this answer carries credentials)");
  // The fault text is redacted once and then used in both the message and the attached source, so
  // the two agree.
  const std::string fault_text = core::redact_secrets(fault.text(), secrets);
  auto message = fmt::format(
      "could not read the {} response ({}). The service model for {} is what this client's shapes are "
      "transcribed from, so a member that has moved is a drift-gate failure rather than a transport bug. Body: {}",
      operation, fault_text, kModelVersion, shown);
  // The source pairs the redacted fault text with the redacted debug form, so neither can leak a
  // secret the request carried.
  return core::Error::make(core::ErrorKind::Platform, std::move(message))
      .with_source(core::text_source(fault_text, core::redact_secrets(fault.debug(), secrets)));
}

// Each expansion defines one static `read` with a fixed preview choice. The auth-token answer is
// the only one marked Withheld.
#define TARNWICK_WIRE_READ(T, PREVIEW)                                                   \
  core::Result<T> T::read(std::string_view operation, const ControlResponse& answer) {   \
    return read_answer<T>(operation, answer, PREVIEW);                                   \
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
