/*
 * Builds the name record for a sandbox's VM from facts read at one moment. It refuses when there
 * is no VM or no live session, then lets the record validate itself.
 */
#include "app/names/for_sandbox.hpp"

#include <fmt/format.h>

namespace tarnwick::app::names {

core::Result<core::NameRecord> name_record_for_sandbox(std::string name, const SandboxNameFacts& facts) {
  if (!facts.rozuzed_id) {
    return core::fail(
        core::Error::make(core::ErrorKind::Precondition, "there is no VM to name yet: launch or adopt one first"));
  }
  if (!facts.session_token) {
    return core::fail(core::Error::make(
        core::ErrorKind::Precondition,
        fmt::format("rozuzed {} has no session to take its agent token from", *facts.rozuzed_id)));
  }
  core::NameRecord r;
  r.name = std::move(name);
  r.rozuzed_id = *facts.rozuzed_id;
  r.endpoint = facts.endpoint;
  r.agent_token = *facts.session_token;
  r.region = facts.region;
  r.at = facts.now_seconds;
  // Validated before the identity and egress posture are set, so validate sees only the id,
  // endpoint, token, region and time.
  if (auto v = r.validate(); !v) return core::fail(std::move(v.error()));
  if (facts.identity) {
    r.identity_host_seed = facts.identity->host_seed_base64();
    r.identity_vm_public_key = facts.identity->vm_public_key_base64();
  }
  r.egress_posture = facts.egress_posture;
  return r;
}

}  // namespace tarnwick::app::names
