// The module functions of the coding-agent layer that run no operation on the runtime.
#pragma once

#include <span>

#include "python/py.hpp"

namespace tarnwick::python {

// The functions in the order the module registers them.
std::span<PyMethodDef> agent_function_defs();

}  // namespace tarnwick::python
