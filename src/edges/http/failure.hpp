// Internal: how the client turns its failures into errors.
#pragma once

#include <string>

#include "edges/http/client.hpp"

namespace tarnwick::edges::http::detail {

// An error of the kind that suits the failure, whose message is `text` and whose source
// records the failure (failure_of reads it back).
core::Error make_failure(Failure failure, std::string text);

// "5", "0.5": seconds of a duration as messages show them.
std::string seconds_text(Duration d);

}  // namespace tarnwick::edges::http::detail
