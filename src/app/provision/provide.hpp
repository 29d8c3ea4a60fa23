// Provisioning `redave` for one release version: the caller's file, the version's cache entry
// under the state directory, or a proven release download installed into the cache.
#pragma once

#include <optional>
#include <string>

#include "app/ports/provision.hpp"
#include "app/provision/provisioning.hpp"
#include "core/error.hpp"

namespace tarnwick::app::provision {

// Blocks the calling thread until done; needs no runtime of the caller. Refusals are
// Precondition, except InvalidArg for a version that breaks the rule.
core::Result<ProvisionedRedave> provision_redave(const ProvisionPort& port, const std::optional<std::string>& version,
                                                 const std::optional<std::string>& state_dir,
                                                 const std::optional<std::string>& binary);

}  // namespace tarnwick::app::provision
