/*
 * Defines three read-only Python classes over core exec records: ExecResult, StdinAck and
 * ProcGroup. Each getter reads the stored value through value_of and converts one field with
 * to_py, so each read converts again and nothing is cached. ExecResult stores the assembled form,
 * so its derived fields (done, ok, posix_exit_code, notes, synthesized) are computed once at
 * conversion and only read afterwards. Each class has a type cell and a spec() that is built once
 * on first call.
 */
#include "python/exec_values.hpp"

#include <fmt/format.h>

#include "python/convert.hpp"
#include "python/debug_text.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

// One type cell per class, each paired with its spec() below.
TypeCell ExecResultClass::cell;
TypeCell StdinAckClass::cell;
TypeCell ProcGroupClass::cell;

namespace {

// ---- ExecResult ----

const app::AssembledExecResult& result(PyObject* self) { return value_of<ExecResultClass>(self); }
// The raw daemon record inside the assembled result; its outcome stays empty while the exec has
// none, and the getters below turn that into False or None.
const app::ExecResult& record(PyObject* self) { return result(self).record; }
const std::optional<app::Outcome>& outcome(PyObject* self) { return record(self).outcome; }

// One getter per outcome flag, chosen by pointer to member; with no outcome the flag reads False,
// so a running exec reports truncated=False rather than None.
template <bool app::Outcome::*Flag>
PyObject* outcome_flag(PyObject* self) {
  return to_py(outcome(self) && (*outcome(self)).*Flag);
}

PyObject* result_exec_id(PyObject* self) { return to_py(record(self).exec_id); }
PyObject* result_phase(PyObject* self) { return to_py(app::phase_name(record(self).phase)); }
// Computed by the record on each read, unlike the assembled fields below.
PyObject* result_exit_code(PyObject* self) { return to_py(record(self).exit_code()); }
PyObject* result_signal(PyObject* self) {
  // None when there is no outcome; otherwise the outcome's signal, converted as stored.
  return outcome(self) ? to_py(outcome(self)->signal) : none();
}
PyObject* result_stdout(PyObject* self) { return to_py(record(self).stdout_text()); }
PyObject* result_stderr(PyObject* self) { return to_py(record(self).stderr_text()); }
// Fields of the assembled result, filled by assemble_exec_result at conversion time.
PyObject* result_done(PyObject* self) { return to_py(result(self).done); }
PyObject* result_ok(PyObject* self) { return to_py(result(self).ok); }
PyObject* result_posix(PyObject* self) { return to_py(result(self).posix_exit_code); }
PyObject* result_notes(PyObject* self) { return to_py(result(self).notes); }
PyObject* result_synthesized(PyObject* self) { return to_py(result(self).synthesized); }

PyObject* result_repr(PyObject* self) {
  // exit_code and posix_exit_code go through debug::optional because either can be absent.
  const auto& r = result(self);
  return to_py(fmt::format("ExecResult(exec_id={}, phase={}, exit_code={}, posix_exit_code={})",
                           debug::text(r.record.exec_id), debug::text(app::phase_name(r.record.phase)),
                           debug::optional(r.record.exit_code()), debug::optional(r.posix_exit_code)));
}

// Lists only a docstring, a repr slot and getters, so every attribute is read-only from Python.
constexpr Member kExecResultSurface[] = {
    class_doc("An exec's phase and, once it has one, its outcome.\n\n"
              "`stdout` and `stderr` are strings because the daemon's outcome carries them as strings;\n"
              "`exit_code` and `signal` are None rather than sentinel integers."),
    type_slot<unary_entry<result_repr>>(Py_tp_repr),
    getter<result_exec_id>("exec_id", "The exec's id."),
    getter<result_phase>("phase", "\"running\", \"exited\" or \"acked\"."),
    getter<result_exit_code>("exit_code", "None when the child died to a signal (and while running)."),
    getter<result_signal>("signal", "The signal that killed the child, when one did."),
    getter<result_stdout>("stdout", "The captured standard output."),
    getter<result_stderr>("stderr", "The captured standard error."),
    getter<outcome_flag<&app::Outcome::truncated>>("truncated", "A stream hit the daemon's output cap and was cut."),
    getter<outcome_flag<&app::Outcome::timed_out>>(
        "timed_out", "The daemon's execution deadline expired (distinct from cancellation)."),
    getter<outcome_flag<&app::Outcome::writers_may_be_alive>>(
        "writers_may_be_alive", "The post-exit linger deadline expired with the pipes still open."),
    getter<result_done>("done", "The phase is not \"running\"."),
    getter<result_ok>("ok",
                      "The command exited with code 0 and the daemon's deadline did not end it; false for a signal "
                      "death, a daemon time-out and a running exec."),
    getter<result_posix>("posix_exit_code",
                         "The code a POSIX shell would report: 124 for a time-out, 128 plus the signal for a signal "
                         "death, else the exit code."),
    getter<result_notes>("notes",
                         "One human-readable note per condition that changes how the output reads; empty for a clean "
                         "result."),
    getter<result_synthesized>("synthesized",
                               "`run_to_completion` made this result up because nothing came back after its "
                               "client-deadline kill; the output is then unknown, not empty."),
};

// ---- StdinAck ----

const app::StdinAck& ack(PyObject* self) { return value_of<StdinAckClass>(self); }
PyObject* ack_exec_id(PyObject* self) { return to_py(ack(self).exec_id); }
PyObject* ack_written(PyObject* self) { return to_py(ack(self).written); }
PyObject* ack_eof(PyObject* self) { return to_py(ack(self).eof); }
PyObject* ack_repr(PyObject* self) {
  // written is printed as a plain number, while the id and the flag go through the debug helpers.
  const auto& a = ack(self);
  return to_py(fmt::format("StdinAck(exec_id={}, written={}, eof={})", debug::text(a.exec_id), a.written,
                           debug::flag(a.eof)));
}

constexpr Member kStdinAckSurface[] = {
    class_doc("What a stdin write accomplished."),
    type_slot<unary_entry<ack_repr>>(Py_tp_repr),
    getter<ack_exec_id>("exec_id", "The exec's id."),
    getter<ack_written>("written", "Bytes the daemon accepted."),
    getter<ack_eof>("eof", "The write closed stdin."),
};

// ---- ProcGroup ----

const app::ProcGroup& group(PyObject* self) { return value_of<ProcGroupClass>(self); }
PyObject* group_exec_id(PyObject* self) { return to_py(group(self).exec_id); }
// pgid may be absent, hence debug::optional in the repr below.
PyObject* group_pgid(PyObject* self) { return to_py(group(self).pgid); }
PyObject* group_started_at(PyObject* self) { return to_py(group(self).started_at); }
PyObject* group_child_exited(PyObject* self) { return to_py(group(self).child_exited); }
PyObject* group_reap(PyObject* self) { return to_py(group(self).reap); }
// pids are converted as a whole sequence on each read.
PyObject* group_pids(PyObject* self) { return to_py(group(self).pids); }
PyObject* group_repr(PyObject* self) {
  const auto& g = group(self);
  // Booleans print through debug::flag and the pid list through debug::list.
  return to_py(fmt::format("ProcGroup(exec_id={}, pgid={}, child_exited={}, reap={}, pids={})", debug::text(g.exec_id),
                           debug::optional(g.pgid), debug::flag(g.child_exited), debug::flag(g.reap),
                           debug::list(g.pids)));
}

// ProcGroup's getters mirror the record one field each, with no derived values.
constexpr Member kProcGroupSurface[] = {
    class_doc("One exec's process group, as `GET /v1/procs` reports it."),
    type_slot<unary_entry<group_repr>>(Py_tp_repr),
    getter<group_exec_id>("exec_id", "The exec that spawned the group."),
    getter<group_pgid>("pgid", "None when the child was reaped before its group could be read."),
    getter<group_started_at>("started_at", "Seconds since the epoch on the daemon's clock."),
    getter<group_child_exited>("child_exited", "The exec's own child has exited."),
    getter<group_reap>("reap", "The exec was started with `reap_group_on_exit`."),
    getter<group_pids>("pids", "Live pids of the group, in the daemon's order."),
};

}  // namespace

const ClassSpec& ExecResultClass::spec() {
  // Built once on first call and then returned unchanged; the instance size is that of the
  // assembled result, not the raw record.
  static const ClassSpec s = class_spec<kExecResultSurface>(
      "tarnwick.ExecResult", sizeof(Instance<app::AssembledExecResult>), dealloc_entry<ExecResultClass>);
  return s;
}

const ClassSpec& StdinAckClass::spec() {
  static const ClassSpec s =
      class_spec<kStdinAckSurface>("tarnwick.StdinAck", sizeof(Instance<app::StdinAck>), dealloc_entry<StdinAckClass>);
  return s;
}

const ClassSpec& ProcGroupClass::spec() {
  static const ClassSpec s = class_spec<kProcGroupSurface>("tarnwick.ProcGroup", sizeof(Instance<app::ProcGroup>),
                                                           dealloc_entry<ProcGroupClass>);
  return s;
}

PyObject* exec_result_into_py(app::ExecResult record) {
  // Assembly happens here, once per conversion, so every ExecResult object holds its derived
  // values and notes already computed.
  return make_object<ExecResultClass>(app::assemble_exec_result(std::move(record)));
}

// Lets a core call answering a raw ExecResult reach Python through the same assembly path.
PyObject* into_py(app::ExecResult&& record, Adl) { return exec_result_into_py(std::move(record)); }

// StdinAck and ProcGroup need no assembly and are moved into their objects as they are.
PyObject* into_py(app::StdinAck&& ack, Adl) { return make_object<StdinAckClass>(std::move(ack)); }

PyObject* into_py(app::ProcGroup&& group, Adl) { return make_object<ProcGroupClass>(std::move(group)); }

}  // namespace tarnwick::python
