// The one error of a 2xx control-plane body that does not fit its record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
                           BodyPreview preview, std::span<const std::string> secrets = {});

// Reads a whole body as record T (found through its `decode`), nothing but white space after it.
template <class T>
core::Result<T> read_answer(std::string_view operation, std::string_view body,
                            BodyPreview preview = BodyPreview::Shown, std::span<const std::string> secrets = {}) {
  core::json::Reader r(body, core::json::ReaderOptions{.quote_strings = preview == BodyPreview::Shown});
  T out{};
  if (decode(r, out) && r.finish()) return out;
  return core::fail(decode_failure(operation, body, r.fault(), preview, secrets));
}

}  // namespace tarnwick::app
