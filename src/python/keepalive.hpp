// `KeepAwake`, the handle of a keepalive polling a VM's health from this process, and the
// `KeepAwakeReport` it leaves; `Session.keep_awake` starts one.
#pragma once

#include <memory>

#include "app/session/keepalive.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct KeepAwakeClass {
  using Value = std::shared_ptr<app::KeepAwake>;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct KeepAwakeReportClass {
  using Value = app::KeepAwakeReport;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A new `KeepAwakeReport`.
PyObject* into_py(app::KeepAwakeReport&& report, Adl = {});

// A new `KeepAwake` over a started keepalive (a handle that cannot be made is dropped, and
// its drop stops the loop).
PyObject* keep_awake_into_py(std::shared_ptr<app::KeepAwake> keepalive);

}  // namespace tarnwick::python
