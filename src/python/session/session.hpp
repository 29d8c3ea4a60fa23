// The Python `Session`: one running VM's guest daemon, owned outright (`direct`, `attach`) or
// reached through its sandbox's record under the sandbox lock on every call.
#pragma once

#include "app/sandbox/held_session.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct SessionClass {
  using Value = app::SessionHolder;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `Session` over the holder.
PyObject* session_into_py(app::SessionHolder holder);
// A `Session` argument: a copy of its holder (a sandbox-held one keeps referring to its
// sandbox). An argument struct's member starts as a holder of no sandbox.
bool from_py(PyObject* obj, const char* name, app::SessionHolder& out, Adl = {});

}  // namespace tarnwick::python
