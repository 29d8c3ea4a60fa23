// A daemon session built through the system adapters.
#pragma once

#include "app/session/session.hpp"

namespace tarnwick::edges {

// `SessionBuilder::build` with `SystemAdapters`: a missing backend is an HTTP daemon backend
// for the builder's endpoint and request timeout, a missing clock the runtime clock; neither
// is made when the builder holds one. The session or the error, unchanged.
core::Result<app::Session> build_default(app::SessionBuilder builder);

}  // namespace tarnwick::edges
