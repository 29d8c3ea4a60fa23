// The Python `ExecHandle`: one exec addressed by its id, with its own reference to the
// session's transport, so it works whatever happens to the session or sandbox later.
#pragma once

#include "app/session/exec.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct ExecHandleClass {
  using Value = app::ExecHandle;
  static const ClassSpec& spec();
  static TypeCell cell;
};

PyObject* exec_handle_into_py(app::ExecHandle handle);
PyObject* into_py(app::ExecHandle&& handle, Adl = {});

}  // namespace tarnwick::python
