/*
 * Builds the Timeout error for a client-side wait, printing the waited time rounded to whole
 * seconds by fmt's fixed format.
 */
#include "core/timeout_error.hpp"

#include <fmt/format.h>

namespace tarnwick::core {

Error timeout_error(std::string_view what, std::chrono::duration<double> waited) {
  return Error::make(ErrorKind::Timeout,
                     fmt::format("{} within {:.0f}s. This is a client-side deadline: nothing was cancelled, so the "
                                 "resource is in whatever state the service last reported.",
                                 what, waited.count()));
}

}  // namespace tarnwick::core
