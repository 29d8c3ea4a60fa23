// The Python `AgentVm`: one VM with coding agents in it, a sandbox cell plus the roster it
// is built for.
#pragma once

#include <vector>

#include "app/sandbox/record.hpp"
#include "core/agent_kind.hpp"
#include "core/region.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

// What an `AgentVm` holds: fixed after construction, and no setters.
struct AgentVmValue {
  // Never empty, no agent twice, in the caller's order.
  std::vector<core::AgentSpec> roster;
  // (A default value only so a task's result slot can be made empty.)
  core::Region region = core::Region(core::Region::Listed::UsEast1);
  // Shared with every `Sandbox`, `Session` and task handed out from this VM.
  app::SandboxHandle cell;
};

struct AgentVmClass {
  using Value = AgentVmValue;
  static const ClassSpec& spec();
  static TypeCell cell;
};

}  // namespace tarnwick::python
