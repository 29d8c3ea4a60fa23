// The one include of Python.h, under the stable ABI.
#pragma once

#ifndef Py_LIMITED_API
#error "the binding layer builds against the stable ABI only"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
