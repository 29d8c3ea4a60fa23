// `KeepAwake`, the handle of a keepalive polling a VM's health from this process, and the
// `KeepAwakeReport` it leaves; `Session.keep_awake` starts one.
#pragma once

#include <memory>

#include "app/sandbox/held_session.hpp"
#include "app/session/keepalive.hpp"
#include "python/args.hpp"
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

// The body of `Session.keep_awake(interval, *, while_busy, max_duration, idle_window,
// tolerated_errors)`: checks in order, starts the loop on the shared runtime and answers the
// handle, or raises before anything started.
PyObject* start_keep_awake(const app::SessionHolder& holder, const Slots& slots);

}  // namespace tarnwick::python
