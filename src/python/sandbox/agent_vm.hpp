// The Python `AgentVm`: one VM with coding agents in it, a sandbox cell plus the roster it
// is built for.
#pragma once

#include "app/agents/on_vm.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

// What an `AgentVm` holds: fixed after construction, and no setters.
using AgentVmValue = app::agents::AgentVm;

struct AgentVmClass {
  using Value = AgentVmValue;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `AgentVm` holding `vm`.
PyObject* into_py(AgentVmValue&& vm, Adl = {});

}  // namespace tarnwick::python
