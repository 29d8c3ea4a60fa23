// The read-only records an exec call answers: `ExecResult` (phase, outcome, derived values and
// notes), `StdinAck` and `ProcGroup`. Python never constructs them.
#pragma once

#include <vector>

#include "app/session/completion.hpp"
#include "app/session/exec_records.hpp"
#include "app/session/procs.hpp"
#include "python/registry.hpp"

namespace tarnwick::python {

struct ExecResultClass {
  using Value = app::AssembledExecResult;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct StdinAckClass {
  using Value = app::StdinAck;
  static const ClassSpec& spec();
  static TypeCell cell;
};

struct ProcGroupClass {
  using Value = app::ProcGroup;
  static const ClassSpec& spec();
  static TypeCell cell;
};

// A record with its derived values and notes, as a new `ExecResult`.
PyObject* exec_result_into_py(app::ExecResult record);
PyObject* into_py(app::ExecResult&& record, Adl = {});
PyObject* into_py(app::StdinAck&& ack, Adl = {});
// A list of them is a list of new `ProcGroup` objects, in order.
PyObject* into_py(app::ProcGroup&& group, Adl = {});

}  // namespace tarnwick::python
