// The one error of a 2xx control-plane body that does not fit its record.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/json/reader.hpp"

namespace tarnwick::app {

// Whether the error may quote the body. Answers that carry credentials (the proxy tokens
// of CreateRozuzedAuthToken) must not: their body is withheld from the message.
enum class BodyPreview : std::uint8_t { Shown, Withheld };

// Kind Platform: the operation, the reader's fault with its line and column, the service
// model version and the first 512 characters of the body (invalid UTF-8 replaced). The
// reader's fault is attached as the source.
core::Error decode_failure(std::string_view operation, std::string_view body, const core::json::Fault& fault,
                           BodyPreview preview);

// Reads a whole body as record T (found through its `decode`), nothing but white space after it.
template <class T>
core::Result<T> read_answer(std::string_view operation, std::string_view body,
                            BodyPreview preview = BodyPreview::Shown) {
  core::json::Reader r(body, core::json::ReaderOptions{.quote_strings = preview == BodyPreview::Shown});
  T out{};
  if (decode(r, out) && r.finish()) return out;
  return core::fail(decode_failure(operation, body, r.fault(), preview));
}

}  // namespace tarnwick::app
