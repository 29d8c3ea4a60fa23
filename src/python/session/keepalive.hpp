// `KeepAwake`, the handle of a keepalive polling a VM's health from this process, and the
// `KeepAwakeReport` it leaves; `Session.keep_awake` starts one.
#pragma once

#include <memory>

#include "app/session/keepalive.hpp"
#include "edges/runtime/owner_process.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

// A keepalive and the process whose runtime runs its loop: in a child of fork() that loop
// never runs, so the handle there stops nothing and waits for nothing.
struct KeepAwakeState {
  std::shared_ptr<app::KeepAwake> keepalive;
  edges::OwnerProcess polls_from;

  KeepAwakeState(std::shared_ptr<app::KeepAwake> k, edges::OwnerProcess from) : keepalive(std::move(k)), polls_from(from) {}
  KeepAwakeState(KeepAwakeState&&) noexcept = default;
  KeepAwakeState& operator=(KeepAwakeState&&) = delete;
  // The last handle stops the loop, which wakes it: not from a child of fork().
  ~KeepAwakeState() { polls_from.release(keepalive); }
};

struct KeepAwakeClass {
  using Value = KeepAwakeState;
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
