// The Python `Session`: one running VM's guest daemon, owned outright (`direct`, `attach`) or
// reached through its sandbox's record under the sandbox lock on every call.
#pragma once

#include "app/sandbox/held_session.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct SessionClass {
  using Value = app::SessionHolder;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `Session` over the holder.
PyObject* session_into_py(app::SessionHolder holder);

}  // namespace tarnwick::python
