/*
 * Builds a session by handing the builder a local SystemAdapters to supply missing parts.
 */
#include "edges/daemon/build_default.hpp"

#include "edges/control/system_adapters.hpp"

namespace tarnwick::edges {

core::Result<app::Session> build_default(app::SessionBuilder builder) {
  const SystemAdapters system;
  return std::move(builder).build(system);
}

}  // namespace tarnwick::edges
