// The one builder of the record that names a sandbox's VM, shared by `NameRecord.for_sandbox`
// and `NameRegistry.register`. The caller reads the facts under the sandbox lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/name_record.hpp"
#include "core/tunnel_identity.hpp"

namespace tarnwick::app::names {

// What a sandbox record knows of its VM at one moment.
struct SandboxNameFacts {
  std::optional<std::string> rozuzed_id;  // none: never launched nor adopted
  std::string endpoint;
  std::optional<std::string> session_token;  // none: no live session
  std::string region;
  std::uint64_t now_seconds = 0;  // the sandbox clock's wall-clock now
  std::optional<core::TunnelIdentity> identity;
  std::optional<std::string> egress_posture;  // the launch's label, when it knows one
};

// Precondition when there is no VM or no live session; the record's own refusals otherwise.
core::Result<core::NameRecord> name_record_for_sandbox(std::string name, const SandboxNameFacts& facts);

}  // namespace tarnwick::app::names
