// `ExecProcess`: a command started by `Session.spawn`, seen as two byte iterators, a wait on
// its exec record and an idempotent kill. It holds its own exec id and transport, so it takes
// no session or sandbox lock and outlives the `Session` that made it.
#pragma once

#include <memory>

#include "app/session/exec.hpp"
#include "app/session/split.hpp"
#include "python/binding/registry.hpp"

namespace tarnwick::python {

struct ProcessState {
  app::ExecHandle exec;
  Ref stdout_stream;  // a `ByteStream`
  Ref stderr_stream;
  std::shared_ptr<app::SharedGaps> gaps;  // appended to by the split task
};

struct ExecProcessClass {
  using Value = ProcessState;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// What `spawn` answers once the exec started: the split task spawned on the shared runtime and
// detached, and the `ExecProcess` over its two sides. If the Python objects cannot be made,
// everything is dropped (the task then ends at its first send) and the error is raised.
PyObject* spawn_exec_process(app::ExecHandle exec, app::StreamOptions options, app::GapPolicy policy);

}  // namespace tarnwick::python
