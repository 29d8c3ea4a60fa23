// The one error of a 2xx control-plane body that does not fit its record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/control/transport.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace tarnwick::app {

// Whether the error may quote the body. Answers that carry credentials (the proxy tokens
// of CreateRozuzedAuthToken) must not: their body is withheld from the message.
enum class BodyPreview : std::uint8_t { Shown, Withheld };

// Kind Platform: the operation, the reader's fault with its line and column, the service
// model version and the first 512 characters of the body (invalid UTF-8 replaced). The
// reader's fault is attached as the source. The `secrets` the request carried are masked in
// the quote and the fault, as `core::redact_head_chars` does: found in the whole body, the
// cut kept at character 512.
core::Error decode_failure(std::string_view operation, std::string_view body, const core::json::Fault& fault,
                           BodyPreview preview, std::span<const std::string> secrets);

// Reads the whole body of a classified answer as record T (found through its `decode`),
// nothing but white space after it. The reader is given the secrets the request carried, so
// a value its fault quotes is masked before the quote is clipped to 100 characters.
template <class T>
core::Result<T> read_answer(std::string_view operation, const ControlResponse& answer,
                            BodyPreview preview = BodyPreview::Shown) {
  core::json::Reader r(answer.body, core::json::ReaderOptions{.quote_strings = preview == BodyPreview::Shown,
                                                              .secrets = answer.secrets});
  T out{};
  if (decode(r, out) && r.finish()) return out;
  return core::fail(decode_failure(operation, answer.body, r.fault(), preview, answer.secrets));
}

}  // namespace tarnwick::app
