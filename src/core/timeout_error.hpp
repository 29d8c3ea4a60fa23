// The one Timeout error of every client-side wait.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick::core {

// "{what} within {N}s. This is a client-side deadline: …" with the time rounded to whole
// seconds as printf's "%.0f" rounds (299.6 s shows 300s). Kind Timeout, no wire kind, no
// source.
Error timeout_error(std::string_view what, std::chrono::duration<double> waited);

}  // namespace tarnwick::core
