// The two hook-timeout classes: distinct types, so a build hook's timeout never stands in
// for a run hook's.
#pragma once

#include "core/hook_timeout.hpp"
#include "python/binding/args.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct BuildHookTimeoutClass {
  using Value = core::BuildHookTimeout;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct RunHookTimeoutClass {
  using Value = core::RunHookTimeout;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// The timeout arguments: the object's value copied out.
inline bool from_py(PyObject* obj, const char*, core::BuildHookTimeout& out, Adl = {}) {
  return value_from_py<BuildHookTimeoutClass>(obj, out);
}
inline bool from_py(PyObject* obj, const char*, core::RunHookTimeout& out, Adl = {}) {
  return value_from_py<RunHookTimeoutClass>(obj, out);
}

}  // namespace tarnwick::python
