// The module functions of the cost model: pricing a run or a plan, a budget check, the
// residency comparison, and the model's constants. Pure computation on the calling thread.
#pragma once

#include <span>

#include "python/binding/py.hpp"

namespace tarnwick::python {

// The six functions in the order the module registers them.
std::span<PyMethodDef> cost_function_defs();

}  // namespace tarnwick::python
