// The module's only exported symbol.
#include "python/binding/module.hpp"

PyMODINIT_FUNC PyInit_tarnwick(void) { return PyModuleDef_Init(tarnwick::python::module_def()); }
