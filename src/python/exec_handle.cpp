/*
 * Defines the Python ExecHandle class. Each method converts its arguments, copies the handle out
 * of the object, and hands it to a core exec operation whose answer becomes a Python value or an
 * exception. Every networked method is registered through the Operation wrappers in kSurface with
 * the abort cancellation policy, while stream only starts an iterator and sends no request of its
 * own. The class object lives in a TypeCell and is built from the ClassSpec that spec() makes
 * once.
 */
#include "python/exec_handle.hpp"

#include <optional>
#include <string>

#include "app/session/split.hpp"
#include "python/convert.hpp"
#include "python/debug_text.hpp"
#include "python/durations.hpp"
#include "python/exec_values.hpp"
#include "python/streams.hpp"
#include "python/surface.hpp"

namespace tarnwick::python {

TypeCell ExecHandleClass::cell;

namespace {

// Every call takes its own copy: the id and a counted reference to the transport.
app::ExecHandle handle_of(PyObject* self) { return value_of<ExecHandleClass>(self); }

// Adapts a read that takes only the handle into a no-argument method; Poll and Ack differ only in
// which core function they call.
template <Operation<core::Result<app::ExecResult>> (*Read)(app::ExecHandle)>
struct RecordCall {
  static Operation<core::Result<app::ExecResult>> call(PyObject* self, NoArgs&&) { return Read(handle_of(self)); }
};
using Poll = RecordCall<app::poll_exec>;
using Ack = RecordCall<app::ack_exec>;

struct WaitArgs {
  // Seconds; 300 unless the caller passes timeout, and checked by WaitCall rather than by argument
  // parsing.
  double timeout = 300.0;
  static constexpr auto params = arguments(optional("timeout", &WaitArgs::timeout, "..."));
};

template <Operation<core::Result<app::ExecResult>> (*Wait)(app::ExecHandle, core::TimeSpan)>
struct WaitCall {
  static Checked<core::Result<app::ExecResult>> call(PyObject* self, WaitArgs&& a) {
    // Checked before any request: a negative, NaN or infinite timeout fails here with the
    // InvalidArg error, and nothing reaches the daemon.
    auto timeout = checked_seconds(a.timeout);
    if (!timeout) return core::fail(std::move(timeout.error()));
    return Wait(handle_of(self), *timeout);
  }
};
using Wait = WaitCall<app::wait_exec>;
using WaitAndAck = WaitCall<app::wait_and_ack>;

struct WriteArgs {
  core::SharedBytes data;
  bool eof = false;
  static constexpr auto params =
      arguments(required("data", &WriteArgs::data), keyword("eof", &WriteArgs::eof, "False"));
};

// The bytes object itself travels with the request, so its buffer is read where it lies;
// its reference goes when the operation ends (queued when that is off the interpreter lock).
struct WriteStdin {
  static Operation<core::Result<app::StdinAck>> call(PyObject* self, WriteArgs&& a) {
    // The data reference is moved into the operation, not copied; with eof set, the same request
    // also closes stdin.
    return app::write_stdin_shared(handle_of(self), std::move(a.data), a.eof);
  }
};

struct CloseStdin {
  static Operation<core::Result<app::StdinAck>> call(PyObject* self, NoArgs&&) {
    // Closing is an empty write with eof set, so it answers the same StdinAck type as write_stdin.
    return app::write_stdin(handle_of(self), std::string(), true);
  }
};

struct Kill {
  static Operation<core::Result<bool>> call(PyObject* self, NoArgs&&) { return app::kill_exec(handle_of(self)); }
};

// Unlike StreamKeywords for spawn, the gap choice here is the error_on_gap flag rather than a
// gap_policy string.
struct StreamArgs {
  std::uint64_t offset = 0;
  bool reconnect = true;
  std::optional<std::uint32_t> max_reconnects;
  bool error_on_gap = false;
  std::optional<double> idle_timeout;
  static constexpr auto params =
      arguments(keyword("offset", &StreamArgs::offset, "0"), keyword("reconnect", &StreamArgs::reconnect, "True"),
                keyword("max_reconnects", &StreamArgs::max_reconnects),
                keyword("error_on_gap", &StreamArgs::error_on_gap, "False"),
                keyword("idle_timeout", &StreamArgs::idle_timeout));
};

// No request and no wait: the pump's first request goes out from the shared runtime.
PyObject* stream_body(PyObject* self, StreamArgs&& a) {
  // stream_options checks the given settings; a refusal is raised at once and no iterator is made.
  auto options = app::stream_options(a.offset, a.reconnect, a.max_reconnects, a.idle_timeout);
  if (!options) return raise_error(options.error());
  // Set after the check, since stream_options does not take this flag.
  options->error_on_gap = a.error_on_gap;
  return start_exec_stream(handle_of(self), *options);
}

// Reads the id in place instead of through handle_of, so the handle is not copied.
PyObject* exec_id_body(PyObject* self) { return to_py(value_of<ExecHandleClass>(self).exec_id); }

PyObject* repr_body(PyObject* self) {
  return to_py("ExecHandle(exec_id=" + debug::text(value_of<ExecHandleClass>(self).exec_id) + ")");
}

// Every twin is aborted when cancelled: a request already sent may still take effect.
constexpr OnCancel kAbort = OnCancel::abort;

// Where a networked entry has a second text, that text documents what cancelling the method leaves
// behind.
constexpr Member kSurface[] = {
    class_doc("One exec, addressed by its caller-minted id.\n\n"
              "The id is the idempotency key, so a handle survives a process restart: rebuild it\n"
              "through `Session.exec(exec_id)` and every method still addresses the same server-side\n"
              "exec."),
    type_slot<unary_entry<repr_body>>(Py_tp_repr),
    networked<Poll>("poll", kAbort, "Reads current status and output. Read-only server-side; safe to spin on."),
    networked<Wait, WaitArgs>("wait", kAbort,
                    "Polls until the exec is done, or raises `TimeoutError`.\n\n"
                    "A timeout has not touched the exec \u2014 polling is read-only and output lives until\n"
                    "it is acked \u2014 so a caller that gives up can come back and poll again.",
                    "Cancelling it is giving up as a timeout does: the exec\nis untouched."),
    method<stream_body, StreamArgs>("stream",
                        "An iterator over output as it arrives, reconnecting at the last good offset.\n\n"
                        "`error_on_gap=True` turns an evicted byte range into an exception instead of a\n"
                        "`Gap` event, which is what a caller that must have complete output wants.\n"
                        "`reconnect=False` ends the iterator at a cut instead, for a caller doing its own\n"
                        "reconnection."),
    networked<WriteStdin, WriteArgs>("write_stdin", kAbort,
                          "Writes to the child's stdin. Requires the exec to have been started with\n"
                          "`stdin=True`, or the daemon answers 409.\n\n"
                          "`eof` in the same call is the common case for feeding a prompt: two round trips\n"
                          "would leave a window where the child has the bytes but not the EOF that says the\n"
                          "input is complete."),
    networked<CloseStdin>("close_stdin", kAbort,
                          "Sends EOF. Nothing else closes stdin: the daemon's copy of the pipe outlives the\n"
                          "child's wait, so a child blocked reading stdin hangs until its timeout otherwise."),
    networked<Ack>("ack", kAbort, "Releases the buffered output and starts the TTL clock."),
    networked<Kill>("kill", kAbort,
                    "Signals the whole process group. `False` means nothing was signalled because the\n"
                    "child had already been reaped \u2014 which is the outcome a kill wanted."),
    networked<WaitAndAck, WaitArgs>("wait_and_ack", kAbort,
                          "Wait, then ack, returning the result that carries the output.\n\n"
                          "Which result comes back matters: the ack response carries the released output and\n"
                          "a poll issued after the ack reports `acked` with none, so returning the wrong one\n"
                          "is a silent empty-output bug. The core sequences it.",
                          "Cancelled during the wait it leaves the exec\nuntouched; cancelled during the ack, the ack "
                          "may have landed."),
    getter<exec_id_body>("exec_id"),
};

}  // namespace

const ClassSpec& ExecHandleClass::spec() {
  // A function-local static: the spec is built on the first call and the same object is returned
  // afterwards, sized for an instance holding one app::ExecHandle.
  static const ClassSpec s = class_spec<kSurface>("tarnwick.ExecHandle", sizeof(Instance<app::ExecHandle>),
                                                  dealloc_entry<ExecHandleClass>);
  return s;
}

// The handle is moved into the new object.
PyObject* exec_handle_into_py(app::ExecHandle handle) { return make_object<ExecHandleClass>(std::move(handle)); }

// Rvalue overload, so a core call answering an ExecHandle converts through the same path.
PyObject* into_py(app::ExecHandle&& handle, Adl) { return exec_handle_into_py(std::move(handle)); }

}  // namespace tarnwick::python
