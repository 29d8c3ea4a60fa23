/*
 * Exposes a command started by `Session.spawn` to Python as an `ExecProcess`. `spawn_exec_process`
 * makes two byte channels and a shared gap list, hands the sending ends and the list to a detached
 * split task, and wraps the receiving ends as `ByteStream` objects inside a `ProcessState`. The
 * getters read that state directly, while `wait` and `kill` go through the `networked` wrapper
 * with the exec handle stored in the state, so neither needs a `Session`. The gap list is the one
 * piece both sides touch: the split task adds to it while the `gaps` getter copies it.
 */
#include "python/session/process.hpp"

#include "python/binding/convert.hpp"
#include "python/binding/debug_text.hpp"
#include "python/binding/durations.hpp"
#include "python/binding/surface.hpp"
#include "python/session/exec_values.hpp"
#include "python/session/output_values.hpp"
#include "python/session/streams.hpp"

namespace tarnwick::python {

TypeCell ExecProcessClass::cell;

namespace {

// Returns a reference into the object itself, not a copy, so it is valid only while `self` is
// alive; every body below reads its state through it.
const ProcessState& state(PyObject* self) { return value_of<ExecProcessClass>(self); }

// Seconds used by `wait()` when no timeout is given; it still passes through `checked_seconds`
// like a given value.
constexpr double kDefaultWait = 300.0;

struct WaitArgs {
  std::optional<double> timeout;
  // An omitted timeout leaves the optional empty, so `Wait::call` falls back to `kDefaultWait`.
  static constexpr auto params = arguments(optional("timeout", &WaitArgs::timeout, "None"));
};

struct Wait {
  // The timeout is validated before anything is sent: a refused value fails the call with no
  // request made. For example, `timeout=None` becomes 300 seconds, is checked, and goes to
  // `app::wait_exec` with this process's own exec handle.
  static Checked<core::Result<app::ExecResult>> call(PyObject* self, WaitArgs&& a) {
    auto timeout = checked_seconds(a.timeout.value_or(kDefaultWait));
    if (!timeout) return core::fail(std::move(timeout.error()));
    return app::wait_exec(state(self).exec, *timeout);
  }
};

struct Kill {
  // Takes no arguments and goes straight to the stored exec handle, so it works after the spawning
  // `Session` is gone.
  static Operation<core::Result<bool>> call(PyObject* self, NoArgs&&) { return app::kill_exec(state(self).exec); }
};

PyObject* exec_id_body(PyObject* self) { return to_py(state(self).exec.exec_id); }
// `new_ref` gives Python a new reference to the stored stream rather than a new object, which is
// why every read of the getter answers the same `ByteStream`.
PyObject* stdout_body(PyObject* self) { return state(self).stdout_stream.new_ref(); }
PyObject* stderr_body(PyObject* self) { return state(self).stderr_stream.new_ref(); }
// Copied under the list's lock; the objects are made after it is released.
PyObject* gaps_body(PyObject* self) {
  // An empty snapshot is the case the message names. The list was being recorded by the parent at
  // fork(), so this child raises a precondition error instead of reading it.
  auto gaps = state(self).gaps->snapshot();
  if (!gaps) {
    return raise_error(core::Error::precondition(
        "this process's output gaps were being recorded by the parent process when fork() was called, and cannot "
        "be read in this child; read them in the parent"));
  }
  return into_py(std::move(*gaps));
}

// Shows only the exec id, formatted by `debug::text`.
PyObject* repr_body(PyObject* self) { return to_py("ExecProcess(exec_id=" + debug::text(state(self).exec.exec_id) + ")"); }

// The Python surface of `ExecProcess`. Each entry pairs a Python name with one of the bodies or
// call structs above, and its text becomes the member's docstring.
constexpr Member kSurface[] = {
    class_doc("A running exec as two byte iterators, a `wait()`, and an idempotent `kill()`.\n\n"
              "`stdout` and `stderr` each hold one unread chunk, like a pipe: read both, from two\n"
              "threads when the command writes much to both. The exec id reaches the same exec through\n"
              "`Session.exec(exec_id)`, for stdin or an ack."),
    type_slot<unary_entry<repr_body>>(Py_tp_repr),
    networked<Wait, WaitArgs>("wait", OnCancel::abort,
                    "Polls the daemon's exec record until the command is done, or raises `TimeoutError`.\n\n"
                    "`timeout` is in seconds (300 unless given). The end of the iterators is not used: a\n"
                    "stream that stopped carrying bytes looks the same for a cut connection and a finished\n"
                    "command. A timeout has not touched the exec, so a caller can wait again.",
                    "Cancelling it leaves the exec untouched."),
    networked<Kill>("kill", OnCancel::abort,
                    "Signals the whole process group.\n\n"
                    "`False` means nothing was signalled because the group was already gone, which is the\n"
                    "outcome a kill wanted, so a caller may call it in a `finally` without guarding it."),
    getter<exec_id_body>("exec_id", "The exec id: `Session.exec(exec_id)` reattaches to the same exec."),
    getter<stdout_body>("stdout", "The standard-output side, a `ByteStream`: the same object on every read."),
    getter<stderr_body>("stderr", "The standard-error side, a `ByteStream`: the same object on every read."),
    getter<gaps_body>("gaps",
                      "A new list of the `OutputGap`s recorded so far, oldest first; always empty under the\n"
                      "default gap policy."),
};

}  // namespace

const ClassSpec& ExecProcessClass::spec() {
  // Built once, on first call. The instance size is that of an `Instance` over `ProcessState`, and
  // `dealloc_entry<ExecProcessClass>` is the type's deallocator.
  static const ClassSpec s =
      class_spec<kSurface>("tarnwick.ExecProcess", sizeof(Instance<ProcessState>), dealloc_entry<ExecProcessClass>);
  return s;
}

PyObject* spawn_exec_process(app::ExecHandle exec, app::StreamOptions options, app::GapPolicy policy) {
  app::ByteChannel out, err;
  auto gaps = std::make_shared<app::SharedGaps>();
  // Both receiving ends exist before the task does: whatever fails below, dropping them
  // closes both channels and the task ends at its first send.
  auto out_receiver = byte_receiver(out);
  auto err_receiver = byte_receiver(err);
  // `out` and `err` move into the task after `byte_receiver` has taken their receiving ends.
  // `gaps` is shared, so the task and the `ProcessState` each hold a pointer to the same list.
  spawn_detached(app::split_exec_output(exec, options, policy, std::move(out), std::move(err), gaps));
  Ref stdout_stream = Ref::steal(byte_stream_into_py(std::move(out_receiver)));
  // `Ref::steal` takes ownership of the new reference. A null one means the Python error is
  // already set, so returning `nullptr` raises it, and the receivers or streams made so far are
  // dropped.
  if (!stdout_stream) return nullptr;
  Ref stderr_stream = Ref::steal(byte_stream_into_py(std::move(err_receiver)));
  if (!stderr_stream) return nullptr;
  // Everything moves into the object. It can outlive its `Session` because `exec` carries its own
  // transport.
  return make_object<ExecProcessClass>(
      ProcessState{std::move(exec), std::move(stdout_stream), std::move(stderr_stream), std::move(gaps)});
}

}  // namespace tarnwick::python
