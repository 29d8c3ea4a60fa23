// The Python preflight report classes and the module functions that need no sandbox:
// `preflight`, `egress_posture_for`, `session_constants`.
#pragma once

#include <span>

#include "app/sandbox/preflight.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct PreflightCheckClass {
  using Value = app::PreflightCheck;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct PreflightReportClass {
  using Value = app::PreflightReport;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* into_py(app::PreflightReport&& report, Adl = {});

// `preflight` and `preflight_async`.
std::span<PyMethodDef> preflight_function_defs();
// `egress_posture_for` (the sandbox group).
std::span<PyMethodDef> egress_function_defs();
// `session_constants` (the session group).
std::span<PyMethodDef> session_constant_defs();

}  // namespace tarnwick::python
