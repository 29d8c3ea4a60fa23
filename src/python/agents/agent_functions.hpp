// The module functions of the coding-agent layer that run no operation on the runtime.
#pragma once

#include <span>
#include <vector>

#include "core/agent_kind.hpp"

#include "python/binding/py.hpp"

namespace tarnwick::python {

// The agents of an agent VM: the given rows unchecked and unsorted, or for None (or absent)
// the default roster.
bool agent_specs_or_default(PyObject* obj, const char* name, std::vector<core::AgentSpec>& out);

// The functions in the order the module registers them.
std::span<PyMethodDef> agent_function_defs();

}  // namespace tarnwick::python
