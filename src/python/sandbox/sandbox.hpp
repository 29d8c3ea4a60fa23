// The Python `Sandbox` class (one VM's whole life over one shared cell), the `Detached`
// hand-off record and the `TeardownReport`.
#pragma once

#include <optional>
#include <string>

#include "app/sandbox/record.hpp"
#include "app/sandbox/transitions.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct SandboxClass {
  using Value = app::SandboxHandle;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct DetachedClass {
  using Value = app::Detached;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct TeardownReportClass {
  using Value = app::TeardownReport;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `Sandbox` over the cell, and a new `TeardownReport`.
PyObject* into_py(app::SandboxHandle&& cell, Adl = {});
PyObject* into_py(app::TeardownReport&& report, Adl = {});

// In a child of fork(), for a sandbox an operation of the parent holds: what a repr says of it
// after its name, the lifecycle as last published (the record itself may be half-changed).
// Nothing when the sandbox is not so held.
std::optional<std::string> held_by_parent_repr(const app::SandboxHandle& cell);

}  // namespace tarnwick::python
