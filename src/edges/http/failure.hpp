// Internal: how the client turns its failures into errors.
#pragma once

#include <cstdint>
#include <string>

#include "edges/http/client.hpp"

namespace tarnwick::edges::http::detail {

// When a failure struck: before the response head arrived, or after it (the body).
enum class Stage : std::uint8_t { BeforeHead, AfterHead };

// An error of the kind that suits the failure, whose message is `text` and whose source
// records the failure and its stage (failure_of and failed_after_head read them back).
core::Error make_failure(Failure failure, std::string text, Stage stage = Stage::BeforeHead);

// "5", "0.5": seconds of a duration as messages show them.
std::string seconds_text(Duration d);

}  // namespace tarnwick::edges::http::detail
