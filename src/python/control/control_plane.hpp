// The Python `ControlPlane` class: rozuzED and image administration by identifier in one
// region, blocking and awaited, over one shared control-plane client.
#pragma once

#include "app/control/transport.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct ControlPlaneClass {
  using Value = app::ClientPtr;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// The module function `core_version`.
PyMethodDef* core_version_def();

}  // namespace tarnwick::python
