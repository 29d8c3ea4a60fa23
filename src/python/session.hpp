// The Python `Session`: one running VM's guest daemon, owned outright (`direct`, `attach`) or
// reached through its sandbox's record under the sandbox lock on every call.
#pragma once

#include <optional>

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
// The `Session` argument named `name`: a copy of its holder (a sandbox-held one keeps
// referring to its sandbox).
bool extract_session(PyObject* obj, const char* name, std::optional<app::SessionHolder>& out);

}  // namespace tarnwick::python
